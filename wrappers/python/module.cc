// The morvane extension module: DB, Hit and EdgeHit.
//
// The module is initialised once per process, in the main interpreter only:
// the engine keeps no per-interpreter state, so a sub-interpreter import is
// refused, and a repeated import hands back the same module object.
#include "binding.h"
#include "common/interrupt.h"

namespace morvane::py {

// Has external linkage, unlike the names in the unnamed namespace below. It stays null until
// init_module first creates the class, and the reference stored here is never released.
PyObject* FatalErrorType = nullptr;

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "morvane",
    "An embedded graph and document database that runs inside this process.\n\n"
    "DB() opens a database in memory, DB(path) one in a directory (kept durable by\n"
    "a write-ahead log) and DB.open_s3(...) a compacted one read-only from S3.\n"
    "Nodes are JSON objects addressed by slugs (\"collection/key\"); edges are\n"
    "directed and typed. DB.query runs SQL and graph queries and returns a list of\n"
    "Hit rows whose payload is a JSON string; DB.execute runs statements that\n"
    "change data or schema. Engine errors are raised as OSError.\n\n"
    "Example:\n"
    "    import morvane\n"
    "    with morvane.DB() as db:\n"
    "        db.execute(\"INSERT INTO people (_key, name) VALUES ('ali', 'Ali')\")\n"
    "        print(db.query(\"SELECT name FROM people\")[0].payload)  # -> {\"name\":\"Ali\"}",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Strong reference, set only once the module is fully populated, so a failed import leaves it null
// and the next attempt builds a new module.
PyObject* the_module = nullptr;

PyObject* init_module() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "morvane can only be imported in the main interpreter");
    return nullptr;
  }
  if (the_module) return Py_NewRef(the_module);
  if (!ready_db_type() || !ready_hit_types()) return nullptr;
  // An import that failed after this point leaves the class in place; a retry reuses it, so there
  // is never a second, distinct FatalError that existing except clauses would miss.
  if (!FatalErrorType) {
    FatalErrorType = PyErr_NewExceptionWithDoc(
        "morvane.FatalError",
        "A durability failure (\"morvane: ...\"): a log, payload, vector or edge metadata "
        "write that could not be completed. Derives from BaseException so that a broad "
        "`except Exception` does not swallow it.",
        PyExc_BaseException, nullptr);
    if (!FatalErrorType) return nullptr;
  }
  PyObject* m = PyModule_Create(&module_def);
  if (!m) return nullptr;
  // PyModule_AddObjectRef takes its own reference and steals none, so on failure only the module
  // itself has to be released.
  if (PyModule_AddObjectRef(m, "DB", reinterpret_cast<PyObject*>(&DBType)) < 0 ||
      PyModule_AddObjectRef(m, "Hit", reinterpret_cast<PyObject*>(&HitType)) < 0 ||
      PyModule_AddObjectRef(m, "EdgeHit", reinterpret_cast<PyObject*>(&EdgeHitType)) < 0 ||
      PyModule_AddObjectRef(m, "FatalError", FatalErrorType) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  // One reference stays in the cache and the other goes to the caller. Without the extra one,
  // deleting the module from sys.modules could leave the_module dangling.
  the_module = Py_NewRef(m);
  set_interrupt_check(&run_signal_handlers);
  return m;
}

}  // namespace
}  // namespace morvane::py

// Stays at global scope with C linkage because the import system looks up the symbol PyInit_ plus
// the module name.
PyMODINIT_FUNC PyInit_morvane(void) { return morvane::py::init_module(); }
