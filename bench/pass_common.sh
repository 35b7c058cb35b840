# Shared by the pass benchmarks: sourced, not run. The caller sets `db` (the library database),
# `work` (the folder of server.log) and, before `status_kb`, `server_pid`.
# Rows of the library whose analysis is done, and whether a pass is running.
analysed() { /usr/bin/python3 -c "import sqlite3,sys; print(sqlite3.connect(f'file:{sys.argv[1]}?mode=ro', uri=True).execute('SELECT COUNT(*) FROM images WHERE colors IS NOT NULL').fetchone()[0])" "$db"; }
tracking() { /usr/bin/python3 -c "import sqlite3,sys; r=sqlite3.connect(f'file:{sys.argv[1]}?mode=ro', uri=True).execute(\"SELECT value FROM kv WHERE key='task_tracking'\").fetchone(); print(r[0] if r else 'none')" "$db"; }
ended() { grep -c 'ExtractEvent 已发送' "$work/server.log" || true; }
status_kb() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$server_pid/status"; }
# Waits for the program at `$1` (a base URL), makes `$2` its watched library folder and waits for
# the first pass, over that folder as it is, to end.
watch_library() {
  wait_for "$1/_ping"
  # Changes in the watched folder start a pass at the next tick.
  curl -fs -X POST -H 'Content-Type: application/json' \
    -d '{"key":"config","value":{"auto_refresh_index":true},"status":0}' "$1/api/kv" >/dev/null
  curl -fs -X POST -H 'Content-Type: application/json' \
    -d "{\"name\":\"library\",\"path\":\"$2\"}" "$1/api/folders" >/dev/null
  for _ in $(seq 1 600); do [ "$(ended)" -ge 1 ] && break; sleep 0.1; done
}
