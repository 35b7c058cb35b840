# Shared by the pass benchmarks: sourced, not run. The caller sets `db` (the library database),
# `work` (the folder of server.log) and, before `status_kb`, `server_pid`.
# Rows of the library whose analysis is done, and whether a pass is running.
analysed() { /usr/bin/python3 -c "import sqlite3,sys; print(sqlite3.connect(f'file:{sys.argv[1]}?mode=ro', uri=True).execute('SELECT COUNT(*) FROM images WHERE colors IS NOT NULL').fetchone()[0])" "$db"; }
tracking() { /usr/bin/python3 -c "import sqlite3,sys; r=sqlite3.connect(f'file:{sys.argv[1]}?mode=ro', uri=True).execute(\"SELECT value FROM kv WHERE key='task_tracking'\").fetchone(); print(r[0] if r else 'none')" "$db"; }
ended() { grep -c 'ExtractEvent 已发送' "$work/server.log" || true; }
status_kb() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$server_pid/status"; }
