// Argument matching and conversion, borrow state and error mapping.
#include <atomic>
#include <cstring>
#include <exception>
#include <new>

#include "binding.h"

#include <pthread.h>
#include <unistd.h>
#include "common/errors.h"
#include "common/interrupt.h"
#include "core/binding_support.h"

namespace morvane::py {

bool match_args(const char* fname, const char* const* names, Py_ssize_t count, Py_ssize_t required,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  if (kwnames == nullptr && nargs == count) {
    // Every argument by position, the common call: nothing to match.
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = args[i];
    return true;
  }
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = nullptr;
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd argument%s (%zd given)", fname, count,
                 count == 1 ? "" : "s", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* kname = PyUnicode_AsUTF8(key);
    if (!kname) return false;
    Py_ssize_t slot = -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (std::strcmp(kname, names[i]) == 0) {
        slot = i;
        break;
      }
    }
    if (slot < 0) {
      PyErr_Format(PyExc_TypeError, "'%s' is an invalid keyword argument for %s()", kname, fname);
      return false;
    }
    if (out[slot]) {
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)", fname,
                   kname, slot + 1);
      return false;
    }
    out[slot] = args[nargs + k];
  }
  for (Py_ssize_t i = 0; i < required; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", fname, names[i],
                   i + 1);
      return false;
    }
  }
  return true;
}

bool arg_str_converted(const char* fname, const char* name, PyObject* obj, std::string_view& out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.200s", fname, name,
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  Py_ssize_t len;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!s) return false;
  out = std::string_view(s, static_cast<size_t>(len));
  return true;
}

bool arg_opt_str(const char* fname, const char* name, PyObject* obj, std::optional<std::string>& out) {
  out.reset();
  if (!obj || obj == Py_None) return true;
  std::string_view s;
  if (!arg_str(fname, name, obj, s)) return false;
  out.emplace(s);
  return true;
}

bool arg_bool(const char* fname, const char* name, PyObject* obj, bool& out) {
  out = false;
  if (!obj) return true;
  if (!PyBool_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bool, not %.200s", fname, name,
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  out = obj == Py_True;
  return true;
}

namespace {

bool bad_param() {
  PyErr_SetString(PyExc_TypeError, binding::kBadParamText);
  return false;
}

bool has_float_form(PyObject* o) {
  if (PyFloat_Check(o)) return true;
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  return nb && (nb->nb_float || nb->nb_index);
}

// The float value of an object, or none (with no exception set) when it has
// no float form or the conversion fails.
std::optional<double> as_double(PyObject* o) {
  if (!has_float_form(o)) return std::nullopt;
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

// Calls `fn` on each item of a sequence in order; false (with an exception
// set) as soon as one call is. The items are taken as a list or tuple first:
// a sequence's length is only its own claim (a range of 2**40 items, or a
// __len__ that says 2**62, must not size anything here), and building the
// list refuses such a claim with MemoryError. A list is re-measured at every
// step, since converting an item may run code that changes it.
template <typename Fn>
bool for_each_item(PyObject* seq, Fn&& fn) {
  PyObject* fast = PySequence_Fast(seq, "parameters must be a sequence");
  if (!fast) return false;
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(fast); ++i) {
    PyObject* item = Py_NewRef(PySequence_Fast_GET_ITEM(fast, i));
    try {
      ok = fn(item);
    } catch (...) {
      set_engine_error();  // std::bad_alloc: MemoryError
      ok = false;
    }
    Py_DECREF(item);
  }
  Py_DECREF(fast);
  return ok;
}

bool convert_str(PyObject* item, std::vector<json::Value>& out) {
  Py_ssize_t len;
  const char* s = PyUnicode_AsUTF8AndSize(item, &len);
  if (!s) return false;
  out.emplace_back(std::string(s, static_cast<size_t>(len)));
  return true;
}

// One item by the parameter rules. Returns false with an exception set.
bool convert_item(PyObject* item, std::vector<json::Value>& out) {
  // A plain str, the common parameter, has no number form to try first.
  if (PyUnicode_CheckExact(item)) return convert_str(item, out);
  if (PyBool_Check(item)) {
    out.emplace_back(item == Py_True);
    return true;
  }
  if (PyLong_Check(item) || PyIndex_Check(item)) {
    PyObject* idx = PyNumber_Index(item);
    if (!idx) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) return false;
    if (!overflow) {
      out.emplace_back(static_cast<int64_t>(v));
      return true;
    }
  }
  if (auto d = as_double(item)) {
    out.push_back(binding::param_from_double(*d));
    return true;
  }
  if (PyUnicode_Check(item)) return convert_str(item, out);
  if (item == Py_None) {
    out.emplace_back();
    return true;
  }
  if (PySequence_Check(item)) {
    json::Array arr;
    if (PyList_CheckExact(item) || PyTuple_CheckExact(item)) arr.reserve(static_cast<size_t>(Py_SIZE(item)));
    const bool ok = for_each_item(item, [&](PyObject* sub) {
      // A query vector's items are plain floats.
      if (PyFloat_CheckExact(sub)) {
        arr.push_back(binding::param_vector_item(PyFloat_AS_DOUBLE(sub)));
        return true;
      }
      std::optional<double> d = PyUnicode_Check(sub) ? std::nullopt : as_double(sub);
      if (PyErr_Occurred()) return false;
      if (!d) return bad_param();
      arr.push_back(binding::param_vector_item(*d));
      return true;
    });
    if (!ok) return false;
    out.emplace_back(std::move(arr));
    return true;
  }
  return bad_param();
}

}  // namespace

bool py_list_to_values(PyObject* seq, std::vector<json::Value>& out) {
  return for_each_item(seq, [&](PyObject* item) { return convert_item(item, out); });
}

bool arg_params(const char* fname, PyObject* obj, std::optional<std::vector<json::Value>>& out) {
  out.reset();
  if (!obj || obj == Py_None) return true;
  // Text and bytes are sequences too, of characters and of small integers,
  // never of parameters: b"ab" would bind $1 = 97.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) || PyMemoryView_Check(obj) ||
      !PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'params' must be a sequence of parameters, not %.200s",
                 fname, Py_TYPE(obj)->tp_name);
    return false;
  }
  // A list of one plain str, the usual keyed lookup, needs no walk.
  if (PyList_CheckExact(obj) && PyList_GET_SIZE(obj) == 1 && PyUnicode_CheckExact(PyList_GET_ITEM(obj, 0))) {
    std::vector<json::Value>& values = out.emplace();
    values.reserve(1);
    if (convert_str(PyList_GET_ITEM(obj, 0), values)) return true;
    out.reset();
    return false;
  }
  if (!py_list_to_values(obj, out.emplace())) {
    out.reset();
    return false;
  }
  return true;
}

void set_engine_error() {
  try {
    throw;
  } catch (const Interrupted&) {
    // The signal's handler has raised already (KeyboardInterrupt for
    // Ctrl-C); that exception is the call's outcome.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const FatalError& e) {
    PyErr_SetString(FatalErrorType, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const InternalError& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_OSError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown engine failure");
  }
}

namespace {
std::atomic<long> g_pid{0};
// Handlers running inside a DB call. The call is stopped mid-way and, while
// the handler's Python code runs, other threads may run too: no handle may be
// used until the handler returns, or a read would meet the paused call's
// half-updated caches (or wait forever on the lock it holds). A process
// forked meanwhile runs no paused call of its own: it starts with none.
int g_handlers_inside_calls = 0;

void renew_pid() {
  g_pid.store(static_cast<long>(getpid()), std::memory_order_relaxed);
  g_handlers_inside_calls = 0;
}
}  // namespace

long current_pid() {
  static const bool watching = [] {
    renew_pid();
    pthread_atfork(nullptr, nullptr, &renew_pid);
    return true;
  }();
  (void)watching;
  return g_pid.load(std::memory_order_relaxed);
}

bool foreign_process(PyDB* self) {
  if (!self->db || self->owner == current_pid()) return false;
  PyErr_Format(PyExc_OSError,
               "this DB handle was opened by process %ld and cannot be used from process %ld (inherited through "
               "fork); open the database again in this process",
               self->owner, current_pid());
  return true;
}

bool run_signal_handlers() {
  if (!PyGILState_Check()) return false;
  const long pid = current_pid();
  ++g_handlers_inside_calls;
  const int r = PyErr_CheckSignals();
  if (current_pid() == pid) {
    --g_handlers_inside_calls;
    return r != 0;
  }
  // A handler forked and this is the child: the paused call belongs to the
  // parent's handle and ends here, before it writes anything.
  if (r == 0) {
    PyErr_Format(PyExc_OSError,
                 "this DB call was started by process %ld and cannot go on in process %ld (forked while it ran); "
                 "open the database again in this process",
                 pid, current_pid());
  }
  return true;
}

bool Borrow::acquire() {
  // The C++ runtime keeps each thread's exception state in storage it makes
  // on the thread's first use; made during an exception raised because memory
  // ran out, it cannot be made and the process aborts. Touching it before the
  // engine runs turns a later allocation failure into MemoryError. (The
  // query is pure, so its result must be kept for the call to happen.)
  [[maybe_unused]] volatile int pending = std::uncaught_exceptions();
  if (g_handlers_inside_calls > 0) {
    PyErr_SetString(PyExc_RuntimeError,
                    "DB calls are refused while a signal handler runs inside a DB call");
    return false;
  }
  if (foreign_process(self_)) return false;
  if (exclusive_ ? self_->borrow != 0 : self_->borrow < 0) {
    PyErr_SetString(PyExc_RuntimeError,
                    exclusive_ ? "DB is already borrowed by another call"
                               : "DB is already mutably borrowed by another call");
    return false;
  }
  self_->borrow = exclusive_ ? -1 : self_->borrow + 1;
  held_ = true;
  return true;
}

void Borrow::release() {
  if (!held_) return;
  held_ = false;
  self_->borrow = exclusive_ ? 0 : self_->borrow - 1;
}

PyObject* closed_error() {
  PyErr_SetString(PyExc_OSError, "DB is closed");
  return nullptr;
}

}  // namespace morvane::py
