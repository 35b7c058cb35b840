/*
 * Compares the schema of a newly made database with a text kept here. A temporary database is
 * opened, dump_schema() writes its schema entries and then its recorded migration versions as
 * lines, and the result must equal the constant to the last character. Nothing is normalised on
 * the way, so the spacing inside the SQL and the order of creation count as much as the columns
 * do. A change to a table, an index or a migration therefore has to be made in the constant as
 * well.
 */
#include "database/database.h"
#include "support/temp_database.h"
#include "schema_dump.h"

#include <gtest/gtest.h>

namespace tesvani::database {
namespace {

// Lines follow the rowid, so an index created later belongs after the earlier ones, not beside its
// table. The `sqlite_autoindex_` entries are made by SQLite itself for UNIQUE columns and for the
// text primary key; they have no SQL, which the dump shows as `-`. SQLite also adds
// `sqlite_sequence` on its own, with the first AUTOINCREMENT table. The text must begin right
// after the opening parenthesis, because a line break there would become part of it, and must end
// with a line break, because the dump closes each line with one.
constexpr const char* GOLDEN = R"(table | seaql_migrations | seaql_migrations | CREATE TABLE "seaql_migrations" ( "version" varchar NOT NULL PRIMARY KEY, "applied_at" bigint NOT NULL )
index | sqlite_autoindex_seaql_migrations_1 | seaql_migrations | -
table | images | images | CREATE TABLE "images" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "name" varchar NOT NULL, "path" varchar NOT NULL UNIQUE, "folder" varchar NOT NULL, "size" integer NOT NULL, "width" integer NULL, "height" integer NULL, "mime" varchar NOT NULL, "file_hash" varchar NOT NULL, "rgba_hash" varchar NULL, "meta_hash" varchar NULL, "date_time" timestamp_text NULL, "description" varchar NULL, "rating" integer NULL, "keywords" varchar NULL, "tags" varchar NULL, "ocr" varchar NULL, "exif" json_text NULL, "extras" json_text NULL, "thumbnail" varchar NULL, "colors" json_text NULL, "quality" float NULL, "color_features" jsonb_text NULL, "features" jsonb_text NULL, "faces" integer NULL, "camera" varchar NULL, "latitude" real NULL, "longitude" real NULL, "location" varchar NULL, "created_at" timestamp_text NOT NULL, "updated_at" timestamp_text NULL, "deleted_at" timestamp_text NULL )
index | sqlite_autoindex_images_1 | images | -
table | sqlite_sequence | sqlite_sequence | CREATE TABLE sqlite_sequence(name,seq)
table | kv | kv | CREATE TABLE "kv" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "key" varchar NOT NULL UNIQUE, "value" json_text NOT NULL, "status" integer NOT NULL DEFAULT 0, "created_at" timestamp_text NOT NULL, "updated_at" timestamp_text NULL, "deleted_at" timestamp_text NULL )
index | sqlite_autoindex_kv_1 | kv | -
table | faces | faces | CREATE TABLE "faces" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "path" varchar NOT NULL, "person_id" integer NULL, "features" jsonb_text NOT NULL, "b_box" json_text NOT NULL, "file_hash" varchar NOT NULL, "rgba_hash" varchar NOT NULL, "face_hash" varchar NOT NULL UNIQUE, "emotion" integer NULL DEFAULT 0, "created_at" timestamp_text NOT NULL, "updated_at" timestamp_text NULL, "deleted_at" timestamp_text NULL )
index | sqlite_autoindex_faces_1 | faces | -
table | folders | folders | CREATE TABLE "folders" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "name" varchar NOT NULL, "type" varchar NULL, "path" varchar NOT NULL UNIQUE, "images" integer NULL, "created_at" timestamp_text NOT NULL, "updated_at" timestamp_text NULL, "deleted_at" timestamp_text NULL )
index | sqlite_autoindex_folders_1 | folders | -
table | persons | persons | CREATE TABLE "persons" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "name" varchar NOT NULL, "face" varchar NULL, "faces" integer NULL, "images" integer NULL, "features" jsonb_text NULL, "description" varchar NULL, "auto" boolean NULL, "created_at" timestamp_text NOT NULL, "updated_at" timestamp_text NULL, "deleted_at" timestamp_text NULL )
table | virtual_files | virtual_files | CREATE TABLE "virtual_files" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "parent_id" integer NOT NULL, "name" varchar NOT NULL, "path" varchar NOT NULL, "type" varchar NULL, "extra" json_text NULL, "file_hash" varchar NOT NULL, "created_at" timestamp_text NOT NULL, "updated_at" timestamp_text NULL, "deleted_at" timestamp_text NULL )
table | virtual_directories | virtual_directories | CREATE TABLE "virtual_directories" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "name" varchar NOT NULL, "description" varchar NULL, "parent_id" integer NOT NULL, "files" integer NULL, "images" integer NULL, "type" varchar NULL, "relational_table" varchar NULL, "relational_id" integer NULL, "cover" varchar NULL, "features" jsonb_text NULL, "matcher" varchar NULL, "extra" json_text NULL, "auto" boolean NULL, "password" varchar NULL, "share" varchar NULL, "created_at" timestamp_text NOT NULL, "updated_at" timestamp_text NULL, "deleted_at" timestamp_text NULL )
table | virtual_directory_queries | virtual_directory_queries | CREATE TABLE "virtual_directory_queries" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "directory_id" integer NOT NULL, "path" json_text NULL, "file_name" json_text NULL, "ocr_text" json_text NULL, "image_description" json_text NULL, "location" json_text NULL, "date_range" json_text NULL, "semantic" json_text NULL, "color" json_text NULL, "faces" json_text NULL, "images" json_text NULL, "created_at" timestamp_text NOT NULL, "updated_at" timestamp_text NULL, "deleted_at" timestamp_text NULL )
table | embeddings | embeddings | CREATE TABLE "embeddings" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "file_hash" varchar NOT NULL UNIQUE, "type" varchar NULL DEFAULT 'image', "vector" jsonb_text NOT NULL )
index | sqlite_autoindex_embeddings_1 | embeddings | -
table | tasks | tasks | CREATE TABLE "tasks" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "type" varchar NOT NULL, "content" json_text NOT NULL, "extra" varchar NULL, "status" integer NOT NULL DEFAULT 0, "created_at" timestamp_text NOT NULL, "updated_at" timestamp_text NULL, "deleted_at" timestamp_text NULL )
index | idx_embeddings_file_hash | embeddings | CREATE INDEX idx_embeddings_file_hash ON embeddings(file_hash)
index | idx_faces_file_hash | faces | CREATE INDEX idx_faces_file_hash ON faces(file_hash)
index | idx_folders_path | folders | CREATE INDEX idx_folders_path ON folders(path)
index | idx_images_file_hash | images | CREATE INDEX idx_images_file_hash ON images(file_hash)
index | idx_virtual_files_file_hash | virtual_files | CREATE INDEX idx_virtual_files_file_hash ON virtual_files(file_hash)
index | idx_virtual_files_path | virtual_files | CREATE INDEX idx_virtual_files_path ON virtual_files(path)
index | idx_faces_face_hash | faces | CREATE INDEX idx_faces_face_hash ON faces(face_hash)
index | idx_images_created_at | images | CREATE INDEX idx_images_created_at ON images(created_at)
index | idx_images_date_time | images | CREATE INDEX idx_images_date_time ON images(date_time)
index | idx_images_deleted_at_created_at | images | CREATE INDEX idx_images_deleted_at_created_at ON images(deleted_at, created_at)
index | idx_images_deleted_at_date_time | images | CREATE INDEX idx_images_deleted_at_date_time ON images(deleted_at, date_time)
index | idx_virtual_files_parent_id_created_at | virtual_files | CREATE INDEX idx_virtual_files_parent_id_created_at ON virtual_files(parent_id, created_at)
index | idx_tasks_created_at | tasks | CREATE INDEX idx_tasks_created_at ON tasks(created_at)
index | idx_images_meta_hash | images | CREATE INDEX idx_images_meta_hash ON images(meta_hash)
index | idx_virtual_directories_created_at | virtual_directories | CREATE INDEX idx_virtual_directories_created_at ON virtual_directories(created_at)
index | idx_persons_created_at | persons | CREATE INDEX idx_persons_created_at ON persons(created_at)
index | idx_faces_created_at | faces | CREATE INDEX idx_faces_created_at ON faces(created_at)
index | idx_virtual_files_parent_id_path | virtual_files | CREATE INDEX idx_virtual_files_parent_id_path ON virtual_files(parent_id, path)
index | idx_virtual_files_parent_id_file_hash | virtual_files | CREATE INDEX idx_virtual_files_parent_id_file_hash ON virtual_files(parent_id, file_hash)
index | idx_images_live_path | images | CREATE INDEX idx_images_live_path ON images(path, deleted_at, file_hash) WHERE deleted_at IS NULL
index | idx_images_live_file_hash | images | CREATE INDEX idx_images_live_file_hash ON images(file_hash, deleted_at, path) WHERE deleted_at IS NULL
version m20220101_000001_images
version m20240831_084025_kvs
version m20241009_041100_faces
version m20241009_134141_folders
version m20241009_135030_persons
version m20241016_041149_vfs_files
version m20241016_042241_vfs_directories
version m20241016_042241_vfs_directory_queries
version m20241203_025042_embeddings
version m20250319_072906_tasks
)";

// The test runs no set-up of its own after making the database, so the tables, indexes and
// versions must be there once it is open. Comparing the whole text catches an unexpected extra
// entry as well as a missing one. If a query in dump_schema() fails, that failure is recorded
// there and the shorter text then fails here too, so the first message is the one to read.
TEST(DatabaseSchema, FreshDatabaseHasExactlyTheExpectedSchema) {
    test::TempDatabase db;
    EXPECT_EQ(test::dump_schema(db.connection()), GOLDEN);
}

}  // namespace
}  // namespace tesvani::database
