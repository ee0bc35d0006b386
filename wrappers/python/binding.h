// Shared pieces of the morvane extension module: argument matching, argument
// conversion, the handle's borrow state and the mapping of engine errors.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "query/select/execute.h"

namespace morvane {
class CoreDB;
}

namespace morvane::py {

// The DB object. `db` is null once the handle is closed. `borrow` is 0 when
// free, n > 0 while n calls hold it shared, -1 while one call holds it
// exclusively. `owner` is the process that opened it: a copy inherited
// through fork() shares its descriptors and must neither read nor write.
struct PyDB {
  PyObject_HEAD
  CoreDB* db;
  int borrow;
  long owner;
};

// This process's id. getpid() is a system call and every call on a handle
// checks it, so it is kept and renewed in the child after each fork().
long current_pid();
// True (with IOError set) when an open handle is used from a process other
// than the one that opened it.
bool foreign_process(PyDB* self);
// Closes the handle; in a process that inherited it, only its descriptors
// are released and nothing is written.
void drop_engine(PyDB* self);
// Closing with a transaction open drops its queue: says so with a
// ResourceWarning naming the number of queued changes. -1 when the warning
// was turned into an exception (set).
int warn_open_transaction(PyDB* self);

struct PyHit {
  PyObject_HEAD
  PyObject* slug;     // str
  PyObject* payload;  // str or nullptr
};

struct PyEdgeHit {
  PyObject_HEAD
  PyObject* from_slug;  // each str or nullptr
  PyObject* to_slug;
  PyObject* edge_type;
  PyObject* meta_json;
};

extern PyTypeObject DBType;
extern PyTypeObject HitType;
extern PyTypeObject EdgeHitType;
// Raised for fatal engine failures; derives from BaseException only.
extern PyObject* FatalErrorType;

bool ready_db_type();
bool ready_hit_types();

// Matches fast-call arguments to the parameter names; out[i] is the object
// given for names[i] or nullptr. The first `required` names must be given.
// Sets TypeError and returns false on a missing, surplus, duplicated or
// unknown argument.
bool match_args(const char* fname, const char* const* names, Py_ssize_t count, Py_ssize_t required,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// A str argument (subclasses accepted) as UTF-8; TypeError otherwise.
bool arg_str_converted(const char* fname, const char* name, PyObject* obj, std::string_view& out);
// Keys are ASCII almost always, and an ASCII str's characters are its UTF-8
// bytes: they are taken as they lie, without a call.
inline bool arg_str(const char* fname, const char* name, PyObject* obj, std::string_view& out) {
  if (PyUnicode_Check(obj) && PyUnicode_IS_COMPACT_ASCII(obj)) {
    out = std::string_view(static_cast<const char*>(PyUnicode_DATA(obj)),
                           static_cast<size_t>(PyUnicode_GET_LENGTH(obj)));
    return true;
  }
  return arg_str_converted(fname, name, obj, out);
}
// A str or None; None leaves `out` empty.
bool arg_opt_str(const char* fname, const char* name, PyObject* obj, std::optional<std::string>& out);
// A bool (absent = false); TypeError for any other object.
bool arg_bool(const char* fname, const char* name, PyObject* obj, bool& out);
// The `params` argument: absent/None leaves `out` empty, otherwise the
// converted values. TypeError for a str, a non-sequence or a bad item.
bool arg_params(const char* fname, PyObject* obj, std::optional<std::vector<json::Value>>& out);
// The item rules alone, for one sequence object.
bool py_list_to_values(PyObject* seq, std::vector<json::Value>& out);

// Runs after an engine call threw: sets the Python exception for the error
// in flight. Use only inside a catch block.
void set_engine_error();

// A str of UTF-8 text (invalid bytes replaced); ASCII, the common case of
// keys and rows, is copied without running the decoder.
PyObject* text_str(std::string_view text);
// A str of text known to be ASCII.
PyObject* ascii_str(std::string_view text);

// A new Hit / list of Hits.
PyObject* make_hit(std::string_view slug, const std::optional<std::string>& payload);
// The engine's rows as a list of Hit, payloads as compact JSON text.
PyObject* make_hit_list(const std::vector<query::Hit>& hits);
// Rows handed over as texts alone: Hits with an empty slug.
PyObject* make_hit_list(const query::TextRows& rows);
// The rows of a statement as a list of Hit, each made as its row comes;
// null with the Python error set when the statement fails.
PyObject* collect_hit_list(query::Set&& set);

// A borrow of a DB handle, released on scope exit.
class Borrow {
 public:
  Borrow(PyDB* self, bool exclusive) : self_(self), exclusive_(exclusive) {}
  ~Borrow() { release(); }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  // Takes the borrow; RuntimeError when it conflicts with one already held.
  bool acquire();
  void release();

 private:
  PyDB* self_;
  bool exclusive_;
  bool held_ = false;
};

// Raises IOError "DB is closed".
PyObject* closed_error();

// The engine's interrupt check: runs the Python handlers of signals that
// arrived (SIGINT's raises KeyboardInterrupt) and tells whether one raised.
// Only a thread holding the interpreter lock may run them (an engine worker
// thread gets false), and only the main thread does.
bool run_signal_handlers();

}  // namespace morvane::py
