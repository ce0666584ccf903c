// Benchmark workloads that allocate the way real libraries of an engine do:
// an SQLite database in memory (rows of text inserted, indexed, queried,
// updated and deleted) and a Lua interpreter (tables, closures and strings
// built and collected). Both libraries call malloc, realloc and free of the
// process, so in memory_bench they run on our allocator and in the peers'
// programs on theirs.
#include "Libraries.h"

#include <stdio.h>
#include <stdlib.h>

#include <lua5.4/lauxlib.h>
#include <lua5.4/lua.h>
#include <lua5.4/lualib.h>
#include <sqlite3.h>

namespace {

void Check(bool ok, const char* what, const char* detail) {
  if (ok) return;
  fprintf(stderr, "%s: %s\n", what, detail != nullptr ? detail : "failed");
  exit(3);
}

void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  Check(rc == SQLITE_OK, sql, error);
}

}  // namespace

void SqliteWorkload(size_t scale) {
  // SQLite's page cache and lookaside take their memory from malloc as well
  // (the library's default configuration), so every step allocates.
  for (size_t round = 0; round < 2 * scale; round++) {
    sqlite3* db = nullptr;
    Check(sqlite3_open(":memory:", &db) == SQLITE_OK, "sqlite3_open", nullptr);
    Exec(db, "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT, body TEXT, n INTEGER)");
    Exec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO item(name, body, n) VALUES(?1, ?2, ?3)", -1, &insert,
                             nullptr) == SQLITE_OK,
          "prepare", sqlite3_errmsg(db));
    char name[32], body[256];
    for (int i = 0; i < 20000; i++) {
      snprintf(name, sizeof name, "name-%08x", unsigned(i) * 2654435761u);
      int length = snprintf(body, sizeof body, "%0*d", 20 + (i * 37) % 200, i);
      sqlite3_bind_text(insert, 1, name, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, body, length, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 3, i % 97);
      Check(sqlite3_step(insert) == SQLITE_DONE, "insert", sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(db, "COMMIT");
    Exec(db, "CREATE INDEX item_name ON item(name)");
    Exec(db, "SELECT n, count(*), group_concat(substr(name, 6, 4)) FROM item GROUP BY n ORDER BY 2");
    Exec(db, "SELECT name || body FROM item WHERE name > 'name-8' ORDER BY body LIMIT 500");
    Exec(db, "UPDATE item SET body = body || name WHERE n % 3 = 0");
    Exec(db, "DELETE FROM item WHERE n % 2 = 1");
    Exec(db, "VACUUM");
    sqlite3_close(db);
  }
}

void LuaWorkload(size_t scale) {
  // luaL_newstate's allocator is realloc and free of the process.
  static const char kScript[] = R"(
    local scale = ...
    for round = 1, 4 * scale do
      local names, lists, log = {}, {}, {}
      for i = 1, 20000 do
        local key = (i * 2654435761) % 4294967296
        names[key] = string.rep("x", 16 + i % 64) .. i
        local k = key % 4096
        local list = lists[k]
        if not list then list = {}; lists[k] = list end
        list[#list + 1] = function() return i end
        if i % 4 == 0 then log[#log + 1] = table.concat({"entry", i, key}, ":") end
      end
      local n = 0
      for key, name in pairs(names) do
        if n % 2 == 0 then names[key] = nil end
        n = n + 1
      end
      collectgarbage("step", 0)
    end
  )";
  lua_State* L = luaL_newstate();
  Check(L != nullptr, "luaL_newstate", nullptr);
  luaL_openlibs(L);
  Check(luaL_loadstring(L, kScript) == LUA_OK, "lua load", lua_tostring(L, -1));
  lua_pushinteger(L, lua_Integer(scale));
  Check(lua_pcall(L, 1, 0, 0) == LUA_OK, "lua run", lua_tostring(L, -1));
  lua_close(L);
}
