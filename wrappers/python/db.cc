// The DB class: the database handle that owns one engine.
#include <unistd.h>

#include <bit>
#include <cmath>
#include <memory>
#include <string>

#include "binding.h"
#include "core/index_kind.h"
#include "core/read_view.h"
#include "common/interrupt.h"
#include "engine/database.h"
#include "engine/remote.h"
#include "sql/ddl/schema_ddl.h"
#include "sql/ddl/show.h"
#include "query/plan/roads.h"

// Static type objects name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace morvane::py {
namespace {

// Gives Python a handle object over one engine. db_new and db_open_s3 build an engine first and
// pass it to wrap_engine, which stores its pointer and the creating process in a PyDB. A typical
// method then matches its arguments, takes a Borrow on the handle, reads the engine pointer (null
// once closed), sets whether Ctrl-C may interrupt, and calls the engine, turning C++ exceptions
// into Python ones. The method table and DBType at the end expose these functions, and
// ready_db_type must have run before a handle is made.
PyDB* as_db(PyObject* self) { return reinterpret_cast<PyDB*>(self); }

// Makes a new Python list with one str per item, in order; an empty vector gives an empty list. A
// null result means that a Python exception is set, so callers can return it as it is.
PyObject* str_list(const std::vector<std::string>& items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* s = text_str(items[i]);
    if (!s) {
      // Slots not yet filled are null, which a list's teardown skips, so a half-filled list can be
      // released here. The strings already stored go with it.
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SET_ITEM takes over the reference to s, so s is not released here.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

// ---- construction and teardown -------------------------------------------

// A new handle owning `engine`, which belongs to the calling process.
PyObject* wrap_engine(PyTypeObject* type, engine::Database engine) {
  // The type passed in may be a Python subclass, so memory comes from its own tp_alloc. This
  // happens after the engine is open: a failed open never leaves a half-built handle behind.
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;  // the engine is dropped here, releasing its lock
  // From here the handle owns the engine through a raw pointer that no destructor watches.
  // drop_engine is what gives it back, called from close, __exit__ or deallocation.
  as_db(obj)->db = engine.release();
  as_db(obj)->borrow = 0;
  // Remembered so that a forked child can be told apart later: it inherits a copy of the handle,
  // but its process id differs from this one. warn_open_transaction, drop_engine, db_close and
  // db_exit compare against it.
  as_db(obj)->owner = current_pid();
  return obj;
}

// All opening work happens in tp_new, so the object exists only once the open has succeeded. A
// missing path and None both mean a new in-memory database; any other value must pass arg_str and
// two checks before it is used as a directory.
PyObject* db_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"path", nullptr};
  PyObject* path = nullptr;
  // Taken as a plain object ("O") and not as a string, so that None can be told from a path. The
  // reference is borrowed from the call's arguments and must not be released.
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:DB", const_cast<char**>(kw), &path)) return nullptr;
  // Declared outside the try blocks so that it outlives them. On each early return its destructor
  // disposes of whatever it holds.
  engine::Database engine;
  // An open may write (a log cut at its damage, index files): it runs whole.
  InterruptScope uninterruptible(false);
  if (!path || path == Py_None) {
    try {
      engine = engine::create_database();
    } catch (...) {
      // A C++ exception must not unwind through the interpreter's C frames, hence the catch-all.
      // set_engine_error gets no argument, so it has to be called inside the handler, while the
      // exception is still the current one.
      set_engine_error();
      return nullptr;
    }
  } else {
    std::string_view p;
    if (!arg_str("DB", "path", path, p)) return nullptr;
    // As Python's own file functions: an empty path would make the working
    // directory the database, and a NUL would cut the path short.
    if (p.empty()) {
      PyErr_SetString(PyExc_ValueError, "DB path must not be empty");
      return nullptr;
    }
    if (p.find('\0') != std::string_view::npos) {
      PyErr_SetString(PyExc_ValueError, "embedded null byte");
      return nullptr;
    }
    try {
      engine = engine::open_database(std::string(p));
    } catch (...) {
      set_engine_error();
      return nullptr;
    }
  }
  return wrap_engine(type, std::move(engine));
}

}  // namespace

// Returns 0 when there is nothing to warn about or the warning was only shown, and -1 with an
// exception set when the warning filters turn it into an error. Callers must drop the engine in
// either case. A closed handle is silent, and so is a forked child, since the transaction belongs
// to the process that opened it.
int warn_open_transaction(PyDB* self) {
  const CoreDB* db = self->db;
  if (!db || !engine::in_transaction(*db) || self->owner != current_pid()) return 0;
  // Read while the engine still exists, so this must come before drop_engine. The count also
  // chooses the grammar: 1 gives "its 1 queued change was dropped", 3 gives "its 3 queued changes
  // were dropped".
  const size_t queued = engine::queued_changes(*db);
  // No source object: a handle being deallocated must not be referenced.
  return PyErr_WarnFormat(PyExc_ResourceWarning, 1,
                          "DB closed with a transaction open: its %zu queued %s dropped (end it with COMMIT or "
                          "ROLLBACK before closing)",
                          queued, queued == 1 ? "change was" : "changes were");
}

// Ends the handle's ownership and leaves it closed. It can run more than once on a handle, for
// example close() and then deallocation, so CloseDatabase must accept the null pointer that the
// later calls pass to it.
void drop_engine(PyDB* self) {
  InterruptScope uninterruptible(false);
  CoreDB* db = self->db;
  // Cleared before the engine is torn down, so the handle already reads as closed while that runs
  // and no second call can reach the same engine.
  self->db = nullptr;
  // In a process other than the owner the engine is a copy made by fork, so it is abandoned first.
  // The order matters: CloseDatabase runs afterwards in both cases and must find an engine that
  // has already been told.
  if (db && self->owner != current_pid()) engine::abandon(*db);
  engine::CloseDatabase{}(db);
}

namespace {

// Last stop for a handle, closed or not: with a null engine the warning is skipped and drop_engine
// has nothing left to release. A deallocator cannot raise, so a warning turned into an error goes
// to Python's unraisable hook instead of to a caller.
void db_dealloc(PyObject* self) {
  // Called at any point, an exception may be on its way: it is kept.
  PyObject* pending = PyErr_GetRaisedException();
  // A dying handle is named by no one: the hook would take a reference.
  if (warn_open_transaction(as_db(self)) < 0) PyErr_WriteUnraisable(nullptr);
  // Hands back the reference that PyErr_GetRaisedException gave, so it needs no release. When
  // nothing was pending it is null, and setting null just leaves no exception.
  PyErr_SetRaisedException(pending);
  drop_engine(as_db(self));
  // Goes through the object's actual type, because a subclass may have been allocated differently
  // from DBType itself.
  Py_TYPE(self)->tp_free(self);
}

// ---- node methods -------------------------------------------------------

PyObject* db_put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The names by which arguments may be passed, in positional order; match_args sorts the call's
  // arguments into a[] by them. The two numbers it takes are the count of slots and how many of
  // them are required, so 2, 2 means that both must be given.
  static const char* const kNames[] = {"key", "json"};
  PyObject* a[2];
  if (!match_args("put", kNames, 2, 2, args, nargs, kwnames, a)) return nullptr;
  // Taken before the engine pointer is read and held to the end of the call. Methods that change
  // the handle or its engine pass true, plain reads pass false. Being declared before the
  // InterruptScope, it is released after it.
  Borrow borrow(as_db(self), true);
  if (!borrow.acquire()) return nullptr;
  std::string_view key, json;
  // The views own no bytes. They point at text kept elsewhere, which the caller's references to
  // the arguments keep alive for the length of this call.
  if (!arg_str("put", "key", a[0], key) || !arg_str("put", "json", a[1], json)) return nullptr;
  CoreDB* db = as_db(self)->db;
  // A closed handle has a null engine. The test follows the argument checks, so a wrong argument
  // type is reported first even on a closed handle.
  if (!db) return closed_error();
  // A write must not be stopped part way by Ctrl-C, so interruption is off until this scope ends.
  InterruptScope uninterruptible(false);
  try {
    engine::put(*db, key, json);
  } catch (...) {
    set_engine_error();
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* db_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"key"};
  PyObject* a[1];
  if (!match_args("get", kNames, 1, 1, args, nargs, kwnames, a)) return nullptr;
  Borrow borrow(as_db(self), false);
  if (!borrow.acquire()) return nullptr;
  std::string_view key;
  if (!arg_str("get", "key", a[0], key)) return nullptr;
  CoreDB* db = as_db(self)->db;
  if (!db) return closed_error();
  // Storage handed to get_text along with the key. The returned view may point into it, so it is
  // declared outside the try and has to live until the Python string has been built.
  std::string hold;
  std::optional<std::string_view> text;
  bool ascii = false;
  InterruptScope interruptible(true);
  try {
    // Reports three things: the text (empty optional when there is no such node), possibly its
    // storage in hold, and whether the text is pure ASCII, which picks the string builder below.
    text = engine::get_text(*db, key, hold, ascii);
  } catch (...) {
    set_engine_error();
    return nullptr;
  }
  // A missing node is an ordinary answer and gives None. A read that fails has already left
  // through the catch with an exception, so the two cannot be confused.
  if (!text) Py_RETURN_NONE;
  return ascii ? ascii_str(*text) : text_str(*text);
}

PyObject* db_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"key"};
  PyObject* a[1];
  if (!match_args("remove", kNames, 1, 1, args, nargs, kwnames, a)) return nullptr;
  // Same shape as db_put: the borrow for a change, then the argument, then the closed check, then
  // the engine call with interruption off.
  Borrow borrow(as_db(self), true);
  if (!borrow.acquire()) return nullptr;
  std::string_view key;
  if (!arg_str("remove", "key", a[0], key)) return nullptr;
  CoreDB* db = as_db(self)->db;
  if (!db) return closed_error();
  InterruptScope uninterruptible(false);
  try {
    engine::remove(*db, key);
  } catch (...) {
    set_engine_error();
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* db_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"key"};
  PyObject* a[1];
  if (!match_args("contains", kNames, 1, 1, args, nargs, kwnames, a)) return nullptr;
  Borrow borrow(as_db(self), false);
  if (!borrow.acquire()) return nullptr;
  std::string_view key;
  if (!arg_str("contains", "key", a[0], key)) return nullptr;
  CoreDB* db = as_db(self)->db;
  if (!db) return closed_error();
  try {
    // Answers from the engine's lookup alone, without making a string of the node's text as db_get
    // does. Zero and nonzero become False and True.
    return PyBool_FromLong(engine::contains(*db, key));
  } catch (...) {
    set_engine_error();
    return nullptr;
  }
}

// ---- edge methods -------------------------------------------------------

// link and unlink share their shape: (from, to, edge_type).
template <bool kLink>
PyObject* db_edge_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // One body serves two entries of the method table, as db_edge_write<true> and
  // db_edge_write<false>. "from" is a reserved word in Python, so it cannot be written as from=...
  // in a call; the documented signature therefore shows it as positional only.
  static const char* const kNames[] = {"from", "to", "edge_type"};
  // Passed to match_args and arg_str so that an error names the method the user called and not the
  // shared body.
  const char* fname = kLink ? "link" : "unlink";
  PyObject* a[3];
  if (!match_args(fname, kNames, 3, 3, args, nargs, kwnames, a)) return nullptr;
  Borrow borrow(as_db(self), true);
  if (!borrow.acquire()) return nullptr;
  std::string_view from, to, type;
  if (!arg_str(fname, "from", a[0], from) || !arg_str(fname, "to", a[1], to) ||
      !arg_str(fname, "edge_type", a[2], type)) {
    return nullptr;
  }
  CoreDB* db = as_db(self)->db;
  if (!db) return closed_error();
  InterruptScope uninterruptible(false);
  try {
    // Chosen at compile time: each instance holds just its own engine call, so no flag is tested
    // while running.
    if constexpr (kLink) {
      engine::link(*db, from, to, type);
    } else {
      engine::unlink(*db, from, to, type);
    }
  } catch (...) {
    set_engine_error();
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* db_link_meta(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"from", "to", "edge_type", "meta_json"};
  PyObject* a[4];
  // All four are required. An edge without metadata goes through link instead, which has no fourth
  // argument.
  if (!match_args("link_meta", kNames, 4, 4, args, nargs, kwnames, a)) return nullptr;
  Borrow borrow(as_db(self), true);
  if (!borrow.acquire()) return nullptr;
  std::string_view from, to, type, meta;
  if (!arg_str("link_meta", "from", a[0], from) || !arg_str("link_meta", "to", a[1], to) ||
      !arg_str("link_meta", "edge_type", a[2], type) || !arg_str("link_meta", "meta_json", a[3], meta)) {
    return nullptr;
  }
  CoreDB* db = as_db(self)->db;
  if (!db) return closed_error();
  InterruptScope uninterruptible(false);
  try {
    // The metadata goes on as JSON text, unparsed here. If the engine refuses it, the exception
    // arrives through the catch below like any other engine failure.
    engine::link_meta(*db, from, to, type, meta);
  } catch (...) {
    set_engine_error();
    return nullptr;
  }
  Py_RETURN_NONE;
}

// ---- statements ---------------------------------------------------------

PyObject* db_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"sql", "params"};
  PyObject* a[2];
  // Two slots, one required: params may be left out, and its slot is then null.
  if (!match_args("query", kNames, 2, 1, args, nargs, kwnames, a)) return nullptr;
  Borrow borrow(as_db(self), false);
  if (!borrow.acquire()) return nullptr;
  std::string_view sql;
  // The optional keeps "no parameters" apart from "an empty list of them". An empty optional leads
  // to engine::query, while a present vector, even with no values in it, leads to
  // engine::query_params.
  std::optional<std::vector<json::Value>> params;
  if (!arg_str("query", "sql", a[0], sql) || !arg_params("query", a[1], params)) return nullptr;
  // The parameters' own code may have forked: the child must not go on.
  if (foreign_process(as_db(self))) return nullptr;
  // Read only now, after arg_params, because converting the parameters can run Python code. A
  // pointer fetched earlier might not describe the handle any more.
  CoreDB* db = as_db(self)->db;
  if (!db) return closed_error();
  InterruptScope interruptible(true);
  // An optional so that the set can be built inside the try and still be used after it. Its rows
  // are turned into Python objects further down, while the borrow is still held.
  std::optional<query::Set> set;
  try {
    set.emplace(params ? engine::query_params(*db, sql, *params) : engine::query(*db, sql));
  } catch (...) {
    set_engine_error();
    return nullptr;
  }
  // Rows handed over as texts are made into Hits where they lie.
  if (set->texts) return make_hit_list(*set->texts);
  // The set is given away here and must not be touched afterwards. Like make_hit_list above, this
  // call stands outside the try, so it has to report its own failures as a null result with a
  // Python exception set.
  return collect_hit_list(std::move(*set));
}

PyObject* db_explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"sql", "analyze", "params"};
  PyObject* a[3];
  // Only sql is required; analyze and params have null slots when left out.
  if (!match_args("explain", kNames, 3, 1, args, nargs, kwnames, a)) return nullptr;
  Borrow borrow(as_db(self), false);
  if (!borrow.acquire()) return nullptr;
  std::string_view sql;
  bool analyze;
  std::optional<std::vector<json::Value>> params;
  if (!arg_str("explain", "sql", a[0], sql)) return nullptr;
  // explain(sql, [values]) as query(sql, [values]) is written: the second
  // place is analyze's, and the values go by name.
  if (a[1] && (PyList_Check(a[1]) || PyTuple_Check(a[1]))) {
    PyErr_Format(PyExc_TypeError,
                 "explain() argument 'analyze' must be bool, not %.200s; give parameters as params=[...]",
                 Py_TYPE(a[1])->tp_name);
    return nullptr;
  }
  // arg_params comes last because it may run Python code. The process check and the read of the
  // engine pointer follow it, in the same order as in db_query.
  if (!arg_bool("explain", "analyze", a[1], analyze) || !arg_params("explain", a[2], params)) return nullptr;
  if (foreign_process(as_db(self))) return nullptr;
  CoreDB* db = as_db(self)->db;
  if (!db) return closed_error();
  std::vector<query::Hit> hits;
  InterruptScope interruptible(true);
  try {
    // An empty vector that lives as long as the program. It gives the reference below something to
    // bind to when there are no parameters: both arms of the conditional then name existing
    // vectors, so neither is copied.
    static const std::vector<json::Value> kNone;
    const std::vector<json::Value>& values = params ? *params : kNone;
    // Both calls return the same kind of rows, so the choice ends here and the result is built the
    // same way. With no parameters, each gets the empty vector; unlike query, there is no separate
    // call without values.
    hits = analyze ? engine::explain_analyze(*db, sql, values) : engine::explain(*db, sql, values);
  } catch (...) {
    set_engine_error();
    return nullptr;
  }
  return make_hit_list(hits);
}

PyObject* db_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"sql", "params"};
  PyObject* a[2];
  if (!match_args("execute", kNames, 2, 1, args, nargs, kwnames, a)) return nullptr;
  // Taken as for a write whatever the statement is: the text has not been parsed yet, so nothing
  // here could tell a harmless one apart.
  Borrow borrow(as_db(self), true);
  if (!borrow.acquire()) return nullptr;
  std::string_view sql;
  std::optional<std::vector<json::Value>> params;
  if (!arg_str("execute", "sql", a[0], sql) || !arg_params("execute", a[1], params)) return nullptr;
  // The parameters' own code may have forked: the child must not go on.
  if (foreign_process(as_db(self))) return nullptr;
  CoreDB* db = as_db(self)->db;
  if (!db) return closed_error();
  // Unsigned 64-bit up to the return, where PyLong_FromUnsignedLongLong keeps the whole range. A
  // negative or clipped count cannot appear in Python.
  uint64_t rows = 0;
  // The statement allows interruption itself, only before its first change.
  InterruptScope uninterruptible(false);
  try {
    // As in db_query, a present but empty parameter list still goes to the variant that takes
    // parameters.
    rows = params ? engine::execute_params(*db, sql, *params) : engine::execute(*db, sql);
  } catch (...) {
    set_engine_error();
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(rows);
}

PyObject* db_show(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"sql"};
  PyObject* a[1];
  if (!match_args("show", kNames, 1, 1, args, nargs, kwnames, a)) return nullptr;
  Borrow borrow(as_db(self), false);
  if (!borrow.acquire()) return nullptr;
  std::string_view sql;
  if (!arg_str("show", "sql", a[0], sql)) return nullptr;
  CoreDB* db = as_db(self)->db;
  if (!db) return closed_error();
  std::vector<query::Hit> hits;
  InterruptScope interruptible(true);
  try {
    // A SHOW statement has its own entry point and binds no parameters. It fills the same Hit rows
    // as a query, so make_hit_list serves both.
    hits = sql::show(*db, sql);
  } catch (...) {
    set_engine_error();
    return nullptr;
  }
  return make_hit_list(hits);
}

// ---- catalog --------------------------------------------------------------

// A read method without arguments.
template <typename F>
PyObject* no_arg_read(PyObject* self, const char* fname, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, F&& body) {
  // Holds the steps that the argument-free reads share; the caller supplies only the engine call
  // as body. No names and zero slots mean that any argument is refused, and fname should match the
  // method table so that the error names the right method.
  if (!match_args(fname, nullptr, 0, 0, args, nargs, kwnames, nullptr)) return nullptr;
  Borrow borrow(as_db(self), false);
  if (!borrow.acquire()) return nullptr;
  CoreDB* db = as_db(self)->db;
  if (!db) return closed_error();
  InterruptScope interruptible(true);
  try {
    // The body runs with the borrow held and returns a finished Python object or null with an
    // exception set. Its C++ exceptions are caught here, so the lambdas passed in need no try of
    // their own.
    return body(*db);
  } catch (...) {
    set_engine_error();
    return nullptr;
  }
}

// str_list runs inside the lambda, so the names become Python strings while the borrow is still
// held and under no_arg_read's catch.
PyObject* db_collection_names(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return no_arg_read(self, "collection_names", args, nargs, kw,
                     [](CoreDB& db) { return str_list(engine::collection_names(db)); });
}

// Builds a list of (from, type, to) tuples in the order the engine gives them. The edge type
// stands in the middle, as in the engine's own triples, so the variables must not be reordered.
PyObject* db_edge_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return no_arg_read(self, "edge_schema", args, nargs, kw, [](CoreDB& db) -> PyObject* {
    auto triples = engine::edge_schema(db);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(triples.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < triples.size(); ++i) {
      const auto& [from, type, to] = triples[i];
      PyObject* f = text_str(from);
      PyObject* t = text_str(type);
      PyObject* c = text_str(to);
      // PyTuple_Pack takes references of its own, so the three strings are released right after it
      // whether it succeeded or not. XDECREF is needed because any of them may be null, in which
      // case no tuple is made.
      PyObject* tup = (f && t && c) ? PyTuple_Pack(3, f, t, c) : nullptr;
      Py_XDECREF(f);
      Py_XDECREF(t);
      Py_XDECREF(c);
      if (!tup) {
        Py_DECREF(list);
        return nullptr;
      }
      // The list takes over the tuple's reference. After a failure part way, releasing the list
      // frees the tuples stored so far.
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), tup);
    }
    return list;
  });
}

// A count from the engine, made into a Python int inside no_arg_read; db_edge_count below is built
// the same way.
PyObject* db_node_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return no_arg_read(self, "node_count", args, nargs, kw,
                     [](CoreDB& db) { return PyLong_FromSize_t(engine::node_count(db)); });
}

PyObject* db_edge_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return no_arg_read(self, "edge_count", args, nargs, kw,
                     [](CoreDB& db) { return PyLong_FromSize_t(engine::edge_count(db)); });
}

// edge_types_from_collection and schema_ddl: one str argument `collection`.
template <bool kEdgeTypes>
PyObject* db_collection_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  // Both instances take one collection name and only read, so they share everything up to the
  // engine call. kEdgeTypes selects the call and, through fname, the name used in error messages.
  static const char* const kNames[] = {"collection"};
  const char* fname = kEdgeTypes ? "edge_types_from_collection" : "schema_ddl";
  PyObject* a[1];
  if (!match_args(fname, kNames, 1, 1, args, nargs, kwnames, a)) return nullptr;
  Borrow borrow(as_db(self), false);
  if (!borrow.acquire()) return nullptr;
  std::string_view coll;
  if (!arg_str(fname, "collection", a[0], coll)) return nullptr;
  CoreDB* db = as_db(self)->db;
  if (!db) return closed_error();
  InterruptScope interruptible(true);
  try {
    if constexpr (kEdgeTypes) {
      return str_list(engine::edge_types_from_collection(*db, coll));
    } else {
      auto ddl = sql::schema_ddl(*db, coll);
      // A collection without a table is not an error: the empty optional becomes None, while
      // engine failures go through the catch.
      if (!ddl) Py_RETURN_NONE;
      return text_str(*ddl);
    }
  } catch (...) {
    set_engine_error();
    return nullptr;
  }
}

// ---- lifecycle --------------------------------------------------------------

// Test-only: the log size past which a write compacts on its own, so that a
// benchmark can measure the replay of a log longer than the default allows.
PyObject* db_set_autocompact_threshold(PyObject* self, PyObject* arg) {
  // Converted before the borrow is taken, so a bad value leaves the handle untouched. A negative
  // number raises OverflowError and a non-integer TypeError.
  const unsigned long long bytes = PyLong_AsUnsignedLongLong(arg);
  // The all-ones value is both the error mark and a valid argument (18446744073709551615), so only
  // PyErr_Occurred can tell the two apart.
  if (bytes == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  Borrow borrow(as_db(self), true);
  if (!borrow.acquire()) return nullptr;
  CoreDB* db = as_db(self)->db;
  if (!db) return closed_error();
  engine::set_autocompact_wal_bytes(*db, bytes);
  Py_RETURN_NONE;
}

// Turns a bit set into a tuple of road names, where bit i stands for kRoadNames[i]. The popcount
// fixes the length beforehand, so bits must have nothing set at or beyond the number of names, or
// a slot would stay null. For example, bits 5 (binary 101) gives a tuple of two: name 0 and name
// 2.
PyObject* road_name_tuple(uint64_t bits) {
  PyObject* out = PyTuple_New(std::popcount(bits));
  if (!out) return nullptr;
  Py_ssize_t at = 0;
  for (size_t i = 0; i < query::kRoadNames.size(); ++i) {
    // The shift binds tighter than the &, so this reads as (bits >> i) & 1: is road i in the set?
    if (!(bits >> i & 1)) continue;
    PyObject* name = PyUnicode_FromStringAndSize(query::kRoadNames[i].data(), static_cast<Py_ssize_t>(query::kRoadNames[i].size()));
    if (!name) {
      Py_DECREF(out);
      return nullptr;
    }
    // The tuple takes over the reference, and at moves on only for roads that are in the set,
    // which keeps the names packed from slot 0.
    PyTuple_SET_ITEM(out, at++, name);
  }
  return out;
}

// One bit for each road name. With 3 names it is (1 << 3) - 1 = 7, binary 111. Exactly 64 names
// need the separate case, because shifting a 64-bit value by 64 is undefined. One word holds no
// more than 64 roads.
constexpr uint64_t kEveryRoad = query::kRoadNames.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << query::kRoadNames.size()) - 1;

// Collects the whole bit set first and touches the handle only after that, so a wrong name in the
// list changes nothing. An empty sequence gives 0, and a name given twice sets the same bit again.
PyObject* db_roads_off(PyObject* self, PyObject* arg) {
  // Gives back the list or tuple itself, or a new list made from another iterable; either way seq
  // is a reference to release on every path. The text is the TypeError raised when the argument is
  // not iterable.
  PyObject* seq = PySequence_Fast(arg, "_roads_off() takes a sequence of road names");
  if (!seq) return nullptr;
  uint64_t bits = 0;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
    Py_ssize_t len = 0;
    // item is borrowed from seq and the UTF-8 bytes belong to item, so both stay valid only as
    // long as seq is held. Something other than a str gives a null text and is refused like an
    // unknown name.
    const char* text = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &len) : nullptr;
    const auto road = text ? query::road_named(std::string_view(text, static_cast<size_t>(len))) : std::nullopt;
    if (!road) {
      // A str that cannot be encoded, such as one with a lone surrogate, has already set its own
      // exception, which is kept. The message is formatted before seq is released because item
      // lives through seq.
      if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "no road is named %R", item);
      Py_DECREF(seq);
      return nullptr;
    }
    bits |= query::road_bit(*road);
  }
  Py_DECREF(seq);
  Borrow borrow(as_db(self), true);
  if (!borrow.acquire()) return nullptr;
  CoreDB* db = as_db(self)->db;
  if (!db) return closed_error();
  engine::set_roads_off(*db, bits);
  // Returns the names of all roads and not just those switched off, so a test can learn the full
  // list from the handle.
  return road_name_tuple(kEveryRoad);
}

PyObject* db_roads_taken(PyObject* self, PyObject*) {
  // Borrowed as for a change although it returns information: the call takes the record away from
  // the engine, so that the next call starts afresh.
  Borrow borrow(as_db(self), true);
  if (!borrow.acquire()) return nullptr;
  CoreDB* db = as_db(self)->db;
  if (!db) return closed_error();
  return road_name_tuple(engine::take_roads_taken(*db));
}

PyObject* db_roads_inexact(PyObject* self, PyObject*) {
  Borrow borrow(as_db(self), true);
  if (!borrow.acquire()) return nullptr;
  CoreDB* db = as_db(self)->db;
  if (!db) return closed_error();
  // The same pattern as db_roads_taken on a separate record. Taking one does not go through the
  // call that takes the other.
  return road_name_tuple(engine::take_roads_inexact(*db));
}

// A static method: it asks the engine's code and not a database, so there is no handle to borrow
// and no closed check.
PyObject* db_index_kinds(PyObject*, PyObject*) {
  const auto kinds = core::index_kinds();
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(kinds.size()));
  if (!out) return nullptr;
  for (size_t i = 0; i < kinds.size(); ++i) {
    const std::string_view name = kinds[i]->name();
    // Built from pointer and length because a string_view need not end in a NUL.
    PyObject* s = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (!s) {
      Py_DECREF(out);
      return nullptr;
    }
    PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), s);
  }
  return out;
}

PyObject* db_check_invariants(PyObject* self, PyObject*) {
  Borrow borrow(as_db(self), true);
  if (!borrow.acquire()) return nullptr;
  CoreDB* db = as_db(self)->db;
  if (!db) return closed_error();
  // Empty when everything holds, otherwise a description of what does not. That way a broken
  // invariant, raised as AssertionError, stays distinct from a check that itself failed, which
  // goes through set_engine_error.
  std::optional<std::string> broken;
  try {
    broken = engine::check_invariants(*db);
  } catch (...) {
    set_engine_error();
    return nullptr;
  }
  if (broken) {
    PyErr_SetString(PyExc_AssertionError, broken->c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The test doors that plant a fault of some kind (a str) on the handle.
PyObject* plant(PyObject* self, PyObject* kind, const char* name, bool (*door)(CoreDB&, std::string_view)) {
  // Both fault-planting methods end here and differ only in the engine function passed as door and
  // in the name used for errors. The kind is handed on as text without being checked; the door's
  // bool goes back to Python as True or False.
  Py_ssize_t len = 0;
  const char* text = PyUnicode_Check(kind) ? PyUnicode_AsUTF8AndSize(kind, &len) : nullptr;
  if (!text) {
    // Raises the TypeError only when nothing is set yet, so an encoding error from a str that has
    // no UTF-8 form is not overwritten.
    if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "%s() takes a str", name);
    return nullptr;
  }
  Borrow borrow(as_db(self), true);
  if (!borrow.acquire()) return nullptr;
  CoreDB* db = as_db(self)->db;
  if (!db) return closed_error();
  return PyBool_FromLong(door(*db, std::string_view(text, static_cast<size_t>(len))));
}

// The name passed carries the leading underscore so that the error message matches the method as
// Python sees it.
PyObject* db_plant_order_fault(PyObject* self, PyObject* kind) {
  return plant(self, kind, "_plant_order_fault", &engine::plant_order_fault);
}

PyObject* db_plant_fault(PyObject* self, PyObject* kind) {
  return plant(self, kind, "_plant_fault", &engine::plant_fault);
}

PyObject* db_compact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!match_args("compact", nullptr, 0, 0, args, nargs, kwnames, nullptr)) return nullptr;
  Borrow borrow(as_db(self), true);
  if (!borrow.acquire()) return nullptr;
  CoreDB* db = as_db(self)->db;
  if (!db) return closed_error();
  // Interruption stays off for the whole compaction, which is what lets the method promise that it
  // is never stopped part way.
  InterruptScope uninterruptible(false);
  try {
    engine::compact(*db);
  } catch (...) {
    set_engine_error();
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* db_close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!match_args("close", nullptr, 0, 0, args, nargs, kwnames, nullptr)) return nullptr;
  // A forked child may close its copy of the handle too. It goes straight to drop_engine, with no
  // borrow and no warning, since the engine and any open transaction belong to the parent process.
  if (as_db(self)->owner != current_pid()) {
    drop_engine(as_db(self));
    Py_RETURN_NONE;
  }
  // Taken as for a change, since the engine is about to go away and no other call on this handle
  // may be using it. There is no closed check: on a handle closed before, the warning is skipped
  // and None is returned.
  Borrow borrow(as_db(self), true);
  if (!borrow.acquire()) return nullptr;
  // Closed in any case; a warning turned into an error is raised after.
  const int warned = warn_open_transaction(as_db(self));
  drop_engine(as_db(self));
  // The exception set by the warning has been waiting since before the engine was dropped. By now
  // the handle is closed, so the caller sees the error but need not close again.
  if (warned < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* db_enter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!match_args("__enter__", nullptr, 0, 0, args, nargs, kwnames, nullptr)) return nullptr;
  Borrow borrow(as_db(self), false);
  if (!borrow.acquire()) return nullptr;
  // A new reference, because the with statement owns what __enter__ returns; self alone is only
  // borrowed from the caller.
  return Py_NewRef(self);
}

PyObject* db_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Python passes the exception's type, value and traceback, or three Nones. They are required but
  // not looked at: the handle is closed the same way whether the block succeeded or failed.
  static const char* const kNames[] = {"_et", "_ev", "_tb"};
  PyObject* a[3];
  if (!match_args("__exit__", kNames, 3, 3, args, nargs, kwnames, a)) return nullptr;
  // From here the steps are those of db_close and should change together with it: first the forked
  // child, then the borrow, the warning, the drop, and last the error the warning may have become.
  if (as_db(self)->owner != current_pid()) {
    drop_engine(as_db(self));
    Py_RETURN_FALSE;
  }
  Borrow borrow(as_db(self), true);
  if (!borrow.acquire()) return nullptr;
  const int warned = warn_open_transaction(as_db(self));
  drop_engine(as_db(self));
  if (warned < 0) return nullptr;
  Py_RETURN_FALSE;
}

PyObject* db_repr(PyObject* self) {
  // Even the repr borrows, because it reads the engine pointer. It can therefore fail with an
  // exception, but a closed handle is a normal case with a text of its own.
  Borrow borrow(as_db(self), false);
  if (!borrow.acquire()) return nullptr;
  return PyUnicode_FromString(as_db(self)->db ? "DB(open)" : "DB(closed)");
}

// ---- open_s3 ----------------------------------------------------------------

PyObject* db_open_s3(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"url",    "access_key_id",      "secret_access_key",
                                       "region", "cache_budget_bytes", "cache_dir",
                                       "endpoint", "allow_http", "timeout"};
  // Nine slots, of which the first five are required. The last four are null when left out, and
  // each of them has a default.
  PyObject* a[9];
  if (!match_args("open_s3", kNames, 9, 5, args, nargs, kwnames, a)) return nullptr;
  std::string_view url, key_id, secret, region;
  if (!arg_str("open_s3", "url", a[0], url) || !arg_str("open_s3", "access_key_id", a[1], key_id) ||
      !arg_str("open_s3", "secret_access_key", a[2], secret) ||
      !arg_str("open_s3", "region", a[3], region)) {
    return nullptr;
  }
  // Accepts an int or an object with __index__ and refuses a float, so a budget is never rounded
  // silently. The result is a new reference, released as soon as the value is read.
  PyObject* index = PyNumber_Index(a[4]);
  if (!index) return nullptr;
  unsigned long long budget = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // As in db_set_autocompact_threshold, all ones may be a real value, so the exception state
  // decides. A negative budget ends here with an OverflowError.
  if (budget == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  std::optional<std::string> cache_dir, endpoint;
  bool allow_http;
  if (!arg_opt_str("open_s3", "cache_dir", a[5], cache_dir) ||
      !arg_opt_str("open_s3", "endpoint", a[6], endpoint) ||
      !arg_bool("open_s3", "allow_http", a[7], allow_http)) {
    return nullptr;
  }
  double timeout = engine::remote::kDefaultTimeoutSeconds;
  // Leaving timeout out and passing None mean the same: the default stays.
  if (a[8] && a[8] != Py_None) {
    // bool is a subclass of int in Python, so without the first test True would pass as a timeout
    // of one second.
    if (PyBool_Check(a[8]) || !(PyFloat_Check(a[8]) || PyLong_Check(a[8]))) {
      PyErr_Format(PyExc_TypeError, "open_s3() argument 'timeout' must be a number of seconds, not %.200s",
                   Py_TYPE(a[8])->tp_name);
      return nullptr;
    }
    timeout = PyFloat_AsDouble(a[8]);
    // -1.0 marks a failed conversion, such as an int too large for a double, but it can also be
    // what the user passed. In that case no exception is set and the range check below refuses it.
    if (timeout == -1.0 && PyErr_Occurred()) return nullptr;
    // Written as !(timeout > 0) and not as timeout <= 0 so that NaN, for which every comparison is
    // false, is refused as well. Infinity falls to the second test. So 0.5 passes, while 0, -3,
    // nan and inf raise ValueError.
    if (!(timeout > 0) || !std::isfinite(timeout)) {
      PyErr_SetString(PyExc_ValueError, "open_s3() argument 'timeout' must be a positive number of seconds");
      return nullptr;
    }
  }
  engine::Database engine;
  // The open only reads: stopping it leaves nothing behind.
  InterruptScope interruptible(true);
  try {
    auto settings = engine::remote::S3Credentials::create(key_id, secret, region);
    // endpoint() consumes the settings and returns new ones, so it comes before the fields set by
    // hand below, which would otherwise depend on its carrying them over.
    if (endpoint) settings = engine::remote::S3Credentials::endpoint(std::move(settings), *endpoint);
    // Only ever switched on here: with allow_http false or left out, the value the settings
    // already have stays.
    if (allow_http) settings.allow_http = true;
    settings.timeout_seconds = timeout;
    // The handle (and its transfer handle) lives only for the open; the
    // engine's block cache keeps the client.
    auto remote = engine::remote::RemoteSync::from_url(url, settings);
    engine = engine::remote::open_remote(remote, budget, cache_dir);
  } catch (...) {
    set_engine_error();
    return nullptr;
  }
  // As a static method this gets no class, so the result is a plain DB even when called through a
  // subclass. It goes through the same wrapper as db_new and is owned, closed and freed in the
  // same way.
  return wrap_engine(&DBType, std::move(engine));
}

// The calling convention with (self, args, nargs, kwnames): arguments arrive as a C array, with
// the keyword names in a tuple. A function under this flag must have exactly that signature.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The casts erase each function's real type, so the compiler cannot check an entry: its flags must
// fit its function, or the interpreter calls it with the wrong arguments. In each doc text the
// part before the "--" line is what Python shows as the signature, so it should change along with
// the name table and defaults of the method. The null entry at the end stops the interpreter's
// scan.
PyMethodDef db_methods[] = {
    {"open_s3", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_open_s3)),
     kFast | METH_STATIC,
     "open_s3(url, access_key_id, secret_access_key, region, cache_budget_bytes, cache_dir=None, "
     "endpoint=None, allow_http=False, timeout=60.0)\n--\n\n"
     "Open a read-only database backed by S3.\n\n"
     "Payloads are fetched on demand by ranged GET into an LRU block cache. Without\n"
     "cache_dir the cache lives in RAM, bounded by cache_budget_bytes. With cache_dir,\n"
     "blocks pushed out of RAM (which holds up to 256 MiB of them) spill to disk,\n"
     "where cache_budget_bytes bounds them.\n\n"
     "Args:\n"
     "    url: s3://bucket/prefix of a compacted database.\n"
     "    access_key_id: the S3 access key id.\n"
     "    secret_access_key: the S3 secret access key.\n"
     "    region: the bucket's region, e.g. \"us-east-1\".\n"
     "    cache_budget_bytes: upper bound in bytes of the RAM cache, or with\n"
     "        cache_dir of the spilled blocks on disk.\n"
     "    cache_dir: directory for spilled cache blocks, or None for RAM only.\n"
     "    endpoint: a custom S3 endpoint URL, or None.\n"
     "    allow_http: True to allow a plain-HTTP endpoint.\n"
     "    timeout: seconds one request may take, plus as many again for each\n"
     "        64 MiB it fetches; a request that runs longer fails with OSError.\n\n"
     "Raises OSError when the URL is not s3://, a file cannot be fetched or the\n"
     "bucket holds no compacted database. A payload that cannot be fetched later\n"
     "(server gone, object deleted or damaged) raises OSError naming the object;\n"
     "it never reads as absent. Every write raises.\n\n"
     "In the examples key_id and secret are your S3 keys, and endpoint names an\n"
     "S3-compatible server (leave endpoint and allow_http out for AWS itself).\n\n"
     "Examples:\n"
     "    remote = DB.open_s3(\"s3://my-bucket/db\", key_id, secret, \"us-east-1\",\n"
     "                        256 * 1024 * 1024,                   # RAM cache\n"
     "                        endpoint=endpoint, allow_http=True)\n"
     "    print(remote.get(\"people/ali\"))  # -> {...\"_key\":\"ali\",...}\n"
     "    remote = DB.open_s3(\"s3://my-bucket/db\", key_id, secret, \"us-east-1\",\n"
     "                        4 * 1024 ** 3, cache_dir=cache_dir,  # disk cache\n"
     "                        endpoint=endpoint, allow_http=True)"},
    {"put", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_put)), kFast,
     "put($self, key, json)\n--\n\n"
     "Store a node under the slug `key` (\"collection/key\").\n\n"
     "`json` is a JSON object text; it should contain `_collection` and `_key`.\n"
     "Missing `_key` and `_id` are added from the slug, `_created_unix` is kept\n"
     "across overwrites and `_updated_unix` is set on every write.\n\n"
     "Inside a transaction (after execute(\"BEGIN\")) the call joins it: it is\n"
     "applied at COMMIT, in call order among the queued statements, and dropped\n"
     "by ROLLBACK. A text that does not parse or is not an object is\n"
     "refused at once."},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_get)), kFast,
     "get($self, key)\n--\n\n"
     "Retrieve a node's raw JSON string, or None when there is no such node."},
    {"remove", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_remove)), kFast,
     "remove($self, key)\n--\n\nDelete a node and its edges.\n\n"
     "Inside a transaction (after execute(\"BEGIN\")) the call joins it: it is\n"
     "applied at COMMIT, in call order among the queued statements, and dropped\n"
     "by ROLLBACK."},
    {"contains", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_contains)), kFast,
     "contains($self, key)\n--\n\nTrue if the node exists."},
    {"link", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_edge_write<true>)), kFast,
     "link($self, from_, /, to, edge_type)\n--\n\n"
     "Create a directed edge of type `edge_type` from the node `from_` to the\n"
     "node `to` (slugs). The nodes need not exist; linking the same three again\n"
     "adds a second, parallel edge.\n\n"
     "Inside a transaction (after execute(\"BEGIN\")) the call joins it: it is\n"
     "applied at COMMIT, in call order among the queued statements, and dropped\n"
     "by ROLLBACK.\n\n"
     "Example:\n"
     "    db.link(\"people/kim\", \"cities/paris\", \"lives_in\")\n"
     "    print(db.edge_types_from_collection(\"people\"))  # -> ['knows', 'lives_in', 'road']"},
    {"link_meta", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_link_meta)), kFast,
     "link_meta($self, from_, /, to, edge_type, meta_json)\n--\n\n"
     "Create a directed edge with JSON metadata (a JSON object text).\n\n"
     "Primitive attributes (numbers and booleans) go to the typed attribute\n"
     "columns of the edge type; the rest stays in the JSON metadata. Graph\n"
     "queries read them through an edge variable.\n\n"
     "Inside a transaction (after execute(\"BEGIN\")) the call joins it: it is\n"
     "applied at COMMIT, in call order among the queued statements, and dropped\n"
     "by ROLLBACK; metadata that does not parse is refused at once.\n\n"
     "Example:\n"
     "    db.link_meta(\"people/ali\", \"cities/rome\", \"visited\", '{\"times\": 3}')\n"
     "    rows = db.query(\"SELECT r.times FROM MATCH (a:people)-[r:visited]->(c)\")\n"
     "    print(rows[0].payload)  # -> {\"r.times\":3}"},
    {"unlink", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_edge_write<false>)), kFast,
     "unlink($self, from_, /, to, edge_type)\n--\n\n"
     "Remove the directed edge of type `edge_type` from `from_` to `to`, if any.\n\n"
     "Inside a transaction (after execute(\"BEGIN\")) the call joins it: it is\n"
     "applied at COMMIT, in call order among the queued statements, and dropped\n"
     "by ROLLBACK."},
    {"query", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_query)), kFast,
     "query($self, sql, params=None)\n--\n\n"
     "Run a SQL query and return a list of Hit; each payload is a raw JSON string.\n\n"
     "`params` binds $1, $2, ... in order. A query reads committed data only:\n"
     "what an open transaction (after BEGIN) has queued is not seen before COMMIT.\n\n"
     "Examples:\n"
     "    db.query(\"SELECT * FROM people WHERE age > 30\")\n"
     "    db.query(\"SELECT p.name, COUNT(f) FROM MATCH (p:people)-[:knows]->(f) GROUP BY p.name\")\n"
     "    # a WITH pipeline: each friend and how many know them, then a new pattern\n"
     "    db.query(\"SELECT friend, n, c.name FROM MATCH (a:people)-[:knows]->(b) \"\n"
     "             \"WITH b.name AS friend, COUNT(*) AS n MATCH (c:cities WHERE _key = 'rome')\")\n"
     "    # PATH_ functions fold an array: here the slugs along each walk\n"
     "    db.query(\"SELECT PATH_FIRST(r._path_keys) AS first, PATH_LAST(r._path_keys) AS last \"\n"
     "             \"FROM MATCH (a:people)-[r:road*1..3]->(b)\")\n"
     "    db.query(\"SELECT name, CASE WHEN age > 30 THEN 'senior' ELSE 'junior' END FROM people\")\n"
     "    db.query(\"SELECT p.nodes, p.length FROM MATCH SHORTEST (a:people)-[p]->(b:people) \"\n"
     "             \"WHERE a._key = 'ali' AND b._key = 'sam'\")\n"
     "    db.query(\"SELECT p.name, c.name FROM people p, cities c WHERE c._key = 'rome'\")\n"
     "    print(db.query(\"SELECT name FROM people WHERE age > $1\", [40])[0])  # -> Hit(slug=\"people/sam\", payload={\"name\":\"Sam\"})"},
    {"explain", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_explain)), kFast,
     "explain($self, sql, analyze=False, params=None)\n--\n\n"
     "Return the plan of a read statement (what query() takes) without running\n"
     "it: one Hit per plan step of a plain SELECT, one summary Hit for a graph\n"
     "select or a select over several sources; each payload is a JSON string with \"step\", \"detail\" and, on a\n"
     "step an index serves, \"index\". `params` binds $1, $2, ... as for query().\n"
     "A statement that query() refuses is refused alike.\n\n"
     "With analyze=True the query also runs, and one last Hit gives the number of\n"
     "rows it returned and the milliseconds it took in all: {\"rows\": n,\n"
     "\"step\": \"Actual Results\", \"time_ms\": t} (no counts or times per step).\n\n"
     "Example:\n"
     "    print(db.explain(\"SELECT name FROM people WHERE age > $1\", params=[40])[1].payload)\n"
     "    # -> {\"detail\":\"age > 40: tested on each candidate's document\",\"seq\":1,\"step\":\"Index Scan\"}"},
    {"execute", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_execute)), kFast,
     "execute($self, sql, params=None)\n--\n\n"
     "Run a mutating statement (INSERT, UPDATE, DELETE, CREATE, DROP) and return\n"
     "the number of rows affected. `params` binds $1, $2, ... in order.\n\n"
     "After execute(\"BEGIN\") data and schema statements are queued: each returns\n"
     "0 and changes nothing (a query does not see it) until COMMIT runs the queue,\n"
     "with the put/remove/link/link_meta/unlink calls made meanwhile, in order, as\n"
     "one group made durable by a single sync; COMMIT returns the statements' total\n"
     "row count. ROLLBACK drops the queue; a crash before COMMIT ends keeps none of it.\n\n"
     "A statement is never left half done by Ctrl-C. A KeyboardInterrupt raised\n"
     "by execute means either that the statement was stopped before its first\n"
     "change (UPDATE, DELETE and MATCH ... INSERT can be, while they find their\n"
     "rows), so nothing changed, or that it ran to its end and Python raised the\n"
     "exception as it returned: every change is applied and durable, only the\n"
     "row count is lost. The exception does not say which: look at the database\n"
     "before running again a statement that does not give the same state twice\n"
     "(an edge INSERT adds a second edge).\n\n"
     "Examples:\n"
     "    n = db.execute(\"INSERT INTO people (_key, name, age) VALUES ($1, $2, $3)\",\n"
     "                   [\"lea\", \"Lea\", 28])\n"
     "    print(n)  # -> 1\n"
     "    # an edge written once, whatever Ctrl-C does\n"
     "    before = db.edge_count()\n"
     "    try:\n"
     "        db.execute(\"INSERT ('people/lea')-[:knows]->('people/ali')\")\n"
     "    except KeyboardInterrupt:\n"
     "        if db.edge_count() == before:\n"
     "            raise  # stopped before writing: nothing to undo, safe to run again\n"
     "        # written before the stop: the edge is there, do not insert it again\n"
     "    print(db.edge_count() - before)  # -> 1"},
    {"show", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_show)), kFast,
     "show($self, sql)\n--\n\n"
     "Run a SHOW statement and return a list of Hit, each payload a JSON string:\n"
     "SHOW TABLES, SHOW EDGES, SHOW EDGES FROM people, SHOW EDGES FROM people TO\n"
     "cities, SHOW people (one collection's columns), or SHOW CREATE TABLE people\n"
     "(one row per statement that declares the table, its indexes included).\n"
     "Nothing may follow the statement: SHOW filters nothing."},
    {"collection_names", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_collection_names)),
     kFast, "collection_names($self)\n--\n\nList all collection names."},
    {"edge_schema", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_edge_schema)), kFast,
     "edge_schema($self)\n--\n\n"
     "The distinct (from_collection, edge_type, to_collection) triples of all edges."},
    {"edge_types_from_collection",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_collection_read<true>)), kFast,
     "edge_types_from_collection($self, collection)\n--\n\n"
     "The distinct edge type names leaving the nodes of a collection."},
    {"schema_ddl", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_collection_read<false>)),
     kFast,
     "schema_ddl($self, collection)\n--\n\n"
     "The statements that declare a collection's table, or None when it has no\n"
     "table: CREATE TABLE with the columns and their defaults, then one CREATE\n"
     "INDEX per index. Each statement stands on a line of its own and all but the\n"
     "last end with \";\"; run them one by one with execute() to declare the same\n"
     "table elsewhere. SHOW CREATE TABLE gives them one per row.\n\n"
     "Example:\n"
     "    db.execute(\"CREATE INDEX ON people USING btree (age)\")\n"
     "    print(db.schema_ddl(\"people\"))  # -> CREATE INDEX ON people USING btree (age)"},
    {"node_count", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_node_count)), kFast,
     "node_count($self)\n--\n\nTotal number of nodes."},
    {"edge_count", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_edge_count)), kFast,
     "edge_count($self)\n--\n\nTotal number of edges."},
    {"compact", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_compact)), kFast,
     "compact($self)\n--\n\nFlush the log into a snapshot and truncate the log.\n\n"
     "A compaction is never stopped part way: a KeyboardInterrupt raised by\n"
     "compact() means that it ran to its end before Python raised the exception\n"
     "(or that Ctrl-C came before it began). Running compact() again is\n"
     "harmless either way: it leaves the same state."},
    {"_set_autocompact_threshold", db_set_autocompact_threshold, METH_O,
     "_set_autocompact_threshold($self, bytes)\n--\n\n"
     "For tests and benchmarks only: compact automatically once the log passes\n"
     "`bytes` (64 MiB by default) until the database is opened again."},
    {"_roads_off", db_roads_off, METH_O,
     "_roads_off($self, names)\n--\n\n"
     "For tests only: switch off the named roads (shortcuts a statement may\n"
     "take besides its general road) on this handle; [] switches every road on\n"
     "again. Returns the names of every road."},
    {"_roads_taken", db_roads_taken, METH_NOARGS,
     "_roads_taken($self)\n--\n\n"
     "For tests only: the names of the roads reads on this handle have taken\n"
     "since the last call."},
    {"_index_kinds", db_index_kinds, METH_NOARGS | METH_STATIC,
     "_index_kinds()\n--\n\n"
     "For tests only: the names of every kind of index the engine keeps, as\n"
     "CREATE INDEX ... USING names them."},
    {"_check_invariants", db_check_invariants, METH_NOARGS,
     "_check_invariants($self)\n--\n\n"
     "For tests only: raises AssertionError describing the first invariant of\n"
     "the engine's state that does not hold (node map, member lists, field\n"
     "indexes, edges, vectors, graphs, text, search and spatial indexes);\n"
     "returns None when they all hold."},
    {"_plant_order_fault", db_plant_order_fault, METH_O,
     "_plant_order_fault($self, kind)\n--\n\n"
     "For tests of _check_invariants only: breaks the order of one list on this\n"
     "handle, as a fault of the engine would: \"member-order\" swaps two members\n"
     "of a collection, \"adjacency-order\" reverses a node's outgoing edges.\n"
     "Returns whether it found such a list."},
    {"_plant_fault", db_plant_fault, METH_O,
     "_plant_fault($self, kind)\n--\n\n"
     "For tests of _check_invariants only: breaks one structure beside the node\n"
     "table on this handle, as a fault of its upkeep would (\"edge-twin\",\n"
     "\"edge-type-name\", \"vector-length\", \"graph-link\", \"graph-entry\",\n"
     "\"bm25-text\", \"gin-text\", \"gist-text\", \"search-text\", \"grid-cell\",\n"
     "\"hash-probe\"). Returns whether the handle held such a structure."},
    {"_roads_inexact", db_roads_inexact, METH_NOARGS,
     "_roads_inexact($self)\n--\n\n"
     "For tests only: the names of the roads that, since the last call, gave an\n"
     "answer the general road need not give (an HNSW search that did not visit\n"
     "every vector of its graph)."},
    {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_close)), kFast,
     "close($self)\n--\n\n"
     "Close the database: buffered log bytes are written, files are closed and\n"
     "the directory lock is released. Closing does not compact. Afterwards every\n"
     "method but close raises OSError \"DB is closed\". Closing twice is harmless.\n"
     "A transaction left open is dropped, with a ResourceWarning naming its\n"
     "queued changes."},
    {"__enter__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_enter)), kFast,
     "__enter__($self)\n--\n\n"
     "Return the database itself, for `with morvane.DB(path) as db:`."},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_exit)), kFast,
     "__exit__($self, _et, _ev, _tb)\n--\n\n"
     "Close the database at the end of a `with` block, as close() does (an open\n"
     "transaction is not committed); return False, so an exception raised in the\n"
     "block propagates."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// A static type object, shared by all handles. Subclassing is allowed, which is why allocation and
// freeing go through the object's own type. There is no tp_init: construction is finished in
// db_new. Slots not named here stay null until PyType_Ready fills in the inherited ones.
PyTypeObject DBType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "morvane.DB",
    .tp_basicsize = sizeof(PyDB),
    .tp_dealloc = db_dealloc,
    .tp_repr = db_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "DB(path=None)\n--\n\n"
              "An embedded graph and document database.\n\n"
              "DB() opens a new database in memory; DB(path) opens (or creates) one in a\n"
              "directory, kept durable by a write-ahead log.\n\n"
              "Example:\n"
              "    import json, morvane\n"
              "    db = morvane.DB()                    # in memory\n"
              "    disk = morvane.DB(\"mydb\")            # in a directory\n"
              "    db.put(\"people/ali\", '{\"_collection\": \"people\", \"_key\": \"ali\", \"age\": 30}')\n"
              "    db.put(\"people/sam\", '{\"_collection\": \"people\", \"_key\": \"sam\", \"age\": 41}')\n"
              "    db.link(\"people/ali\", \"people/sam\", \"knows\")\n"
              "    for hit in db.query(\"SELECT * FROM people WHERE age > 25\"):\n"
              "        print(hit.slug, hit.payload)     # payload is a JSON string\n"
              "        print(json.loads(hit.payload)[\"age\"])",
    .tp_methods = db_methods,
    .tp_new = db_new,
};

// Must succeed before the first handle is made, since it fills in inherited slots such as tp_alloc
// and tp_free, which wrap_engine and db_dealloc call. False means that a Python exception is set.
bool ready_db_type() { return PyType_Ready(&DBType) == 0; }

}  // namespace morvane::py
