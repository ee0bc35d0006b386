// The result classes Hit (one row) and EdgeHit (one edge).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "binding.h"

// Static type objects name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "common/interrupt.h"
#include "common/utf8.h"
#include "core/binding_support.h"

namespace morvane::py {
namespace {

std::optional<std::string> opt_text(PyObject* o) {
  if (!o) return std::nullopt;
  Py_ssize_t len;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(s, static_cast<size_t>(len));
}

PyObject* new_ref_or_none(PyObject* o) { return Py_NewRef(o ? o : Py_None); }

// Hits freed lately, kept for the next ones: the rows of a query are made
// and dropped by the hundred, and a Hit taken from here costs less than one
// from the allocator. They are kept in an array rather than chained through
// themselves, so that taking one never waits to read a Hit the caches lost
// meanwhile, and the next ones can be asked for ahead. Touched with the GIL
// held.
constexpr int kMaxFreeHits = 4096;
PyHit* free_hits[kMaxFreeHits];
int free_hit_count = 0;

void hit_dealloc(PyObject* self) {
  auto* h = reinterpret_cast<PyHit*>(self);
  Py_XDECREF(h->slug);
  Py_XDECREF(h->payload);
  if (free_hit_count < kMaxFreeHits) {
    free_hits[free_hit_count++] = h;
    return;
  }
  Py_TYPE(self)->tp_free(self);
}

PyObject* hit_get_slug(PyObject* self, void*) {
  return new_ref_or_none(reinterpret_cast<PyHit*>(self)->slug);
}
PyObject* hit_get_payload(PyObject* self, void*) {
  return new_ref_or_none(reinterpret_cast<PyHit*>(self)->payload);
}

// A representation built by `make`, which may throw std::bad_alloc.
template <typename Make>
PyObject* repr_text(Make&& make) {
  try {
    const std::string text = make();
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  } catch (...) {
    set_engine_error();
    return nullptr;
  }
}

PyObject* hit_repr(PyObject* self) {
  auto* h = reinterpret_cast<PyHit*>(self);
  return repr_text([&] { return binding::hit_repr(opt_text(h->slug).value_or(""), opt_text(h->payload)); });
}

PyGetSetDef hit_getset[] = {
    {"slug", hit_get_slug, nullptr,
     "The node's slug (collection/key); the empty string for rows the engine "
     "synthesizes (aggregates, EXPLAIN, SHOW).",
     nullptr},
    {"payload", hit_get_payload, nullptr,
     "The row's value as a raw JSON string (compact, keys sorted); never None. "
     "Decode it on the Python side with json.loads(hit.payload). A row of "
     "SELECT * whose stored document cannot be read (a damaged record) is \"null\".",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void edge_dealloc(PyObject* self) {
  auto* e = reinterpret_cast<PyEdgeHit*>(self);
  Py_XDECREF(e->from_slug);
  Py_XDECREF(e->to_slug);
  Py_XDECREF(e->edge_type);
  Py_XDECREF(e->meta_json);
  Py_TYPE(self)->tp_free(self);
}

PyObject* edge_get_from(PyObject* self, void*) {
  return new_ref_or_none(reinterpret_cast<PyEdgeHit*>(self)->from_slug);
}
PyObject* edge_get_to(PyObject* self, void*) {
  return new_ref_or_none(reinterpret_cast<PyEdgeHit*>(self)->to_slug);
}
PyObject* edge_get_type(PyObject* self, void*) {
  return new_ref_or_none(reinterpret_cast<PyEdgeHit*>(self)->edge_type);
}
PyObject* edge_get_meta(PyObject* self, void*) {
  return new_ref_or_none(reinterpret_cast<PyEdgeHit*>(self)->meta_json);
}

PyObject* edge_repr(PyObject* self) {
  auto* e = reinterpret_cast<PyEdgeHit*>(self);
  return repr_text(
      [&] { return binding::edge_hit_repr(opt_text(e->from_slug), opt_text(e->to_slug), opt_text(e->edge_type)); });
}

PyGetSetDef edge_getset[] = {
    {"from_slug", edge_get_from, nullptr, "Slug of the edge's source node, or None.", nullptr},
    {"to_slug", edge_get_to, nullptr, "Slug of the edge's target node, or None.", nullptr},
    {"edge_type", edge_get_type, nullptr, "The edge type name, or None.", nullptr},
    {"meta_json", edge_get_meta, nullptr,
     "The edge's metadata as a raw JSON string, or None. Decode it with json.loads.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject HitType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "morvane.Hit",
    .tp_basicsize = sizeof(PyHit),
    .tp_dealloc = hit_dealloc,
    .tp_repr = hit_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "One result row of a query, EXPLAIN or SHOW.\n\n"
              "Attributes:\n"
              "    slug: the node's slug, or \"\" for rows the engine synthesizes\n"
              "          (aggregates, EXPLAIN and SHOW rows).\n"
              "    payload: the row's value as a raw JSON string (compact, keys sorted);\n"
              "             decode it with json.loads. Never None: a SELECT * row whose\n"
              "             stored document cannot be read is \"null\".",
    .tp_getset = hit_getset,
};

PyTypeObject EdgeHitType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "morvane.EdgeHit",
    .tp_basicsize = sizeof(PyEdgeHit),
    .tp_dealloc = edge_dealloc,
    .tp_repr = edge_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "One directed, typed edge.\n\n"
              "Attributes:\n"
              "    from_slug: slug of the source node, or None.\n"
              "    to_slug: slug of the target node, or None.\n"
              "    edge_type: the edge type name, or None.\n"
              "    meta_json: the edge's metadata as a raw JSON string, or None.",
    .tp_getset = edge_getset,
};

bool ready_hit_types() { return PyType_Ready(&HitType) == 0 && PyType_Ready(&EdgeHitType) == 0; }

PyObject* ascii_str(std::string_view text) {
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
  if (s && !text.empty()) std::memcpy(PyUnicode_1BYTE_DATA(s), text.data(), text.size());
  return s;
}

PyObject* text_str(std::string_view text) {
  if (!utf8::is_ascii(text)) return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  return ascii_str(text);
}

namespace {

// A Hit holding the two references, which it takes over; null (and both
// released) when no Hit can be had.
PyObject* new_hit(PyObject* slug, PyObject* payload) {
  PyHit* h;
  if (free_hit_count > 0) {
    h = free_hits[--free_hit_count];
    PyObject_Init(reinterpret_cast<PyObject*>(h), &HitType);
  } else {
    h = PyObject_New(PyHit, &HitType);
    if (!h) {
      Py_DECREF(slug);
      Py_XDECREF(payload);
      return nullptr;
    }
  }
  h->slug = slug;
  h->payload = payload;
  return reinterpret_cast<PyObject*>(h);
}

// Asks the memory for the kept Hits the next `n` new_hit calls take.
void prefetch_free_hits(size_t n) {
  const int ahead = static_cast<int>(std::min<size_t>(n, 32));
  for (int i = 1; i <= ahead && i <= free_hit_count; ++i) __builtin_prefetch(free_hits[free_hit_count - i], 1);
}

}  // namespace

PyObject* make_hit(std::string_view slug, const std::optional<std::string>& payload) {
  PyObject* s = text_str(slug);
  if (!s) return nullptr;
  // A row always has a value: one whose stored document cannot be read
  // (a damaged record) has the value null, so callers can decode every row.
  PyObject* p = payload ? text_str(*payload) : text_str("null");
  if (!p) {
    Py_DECREF(s);
    return nullptr;
  }
  return new_hit(s, p);
}

namespace {

// Making a list of millions of rows takes a while, and Ctrl-C stops it too.
bool stopped(InterruptPoll& poll) {
  try {
    poll.step();
    return false;
  } catch (...) {
    set_engine_error();
    return true;
  }
}

}  // namespace

PyObject* make_hit_list(const query::TextRows& rows) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(rows.size());
  PyObject* list = PyList_New(n);
  if (!list) return nullptr;
  PyObject* const empty = PyUnicode_New(0, 127);
  if (!empty) {
    Py_DECREF(list);
    return nullptr;
  }
  prefetch_free_hits(rows.size());
  InterruptPoll poll;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (stopped(poll)) {
      Py_DECREF(empty);
      Py_DECREF(list);
      return nullptr;
    }
    const std::string_view text = rows.row(static_cast<size_t>(i));
    PyObject* p;
    p = rows.ascii ? ascii_str(text) : text_str(text);
    PyObject* h = p ? new_hit(Py_NewRef(empty), p) : nullptr;
    if (!h) {
      Py_DECREF(empty);
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i, h);
  }
  Py_DECREF(empty);
  return list;
}

namespace {

// Python's error is set already: the call ends with it.
struct PythonErrorSet {};

// Makes each row a Hit as it comes, into a list sized beforehand.
class HitListSink final : public query::RowSink {
 public:
  HitListSink() = default;
  HitListSink(const HitListSink&) = delete;
  HitListSink& operator=(const HitListSink&) = delete;
  ~HitListSink() override {
    if (!list_) return;
    // The places past the rows made hold nothing.
    Py_SET_SIZE(list_, filled_);
    Py_DECREF(list_);
  }

  void expect(size_t rows) override {
    list_ = PyList_New(static_cast<Py_ssize_t>(rows));
    if (!list_) throw PythonErrorSet{};
    prefetch_free_hits(rows);
  }

  void text_row(std::string_view slug, std::string_view text, bool ascii) override {
    PyObject* s = text_str(slug);
    if (!s) throw PythonErrorSet{};
    PyObject* p = ascii ? ascii_str(text) : text_str(text);
    if (!p) {
      Py_DECREF(s);
      throw PythonErrorSet{};
    }
    add(new_hit(s, p));
  }

  void row(query::Hit&& hit) override {
    if (hit.text) {
      text_row(hit.slug, *hit.text, false);
    } else if (hit.payload) {
      // Written into one buffer kept from row to row.
      text_.clear();
      json::write(text_, *hit.payload);
      text_row(hit.slug, text_, false);
    } else {
      add(make_hit(hit.slug, std::nullopt));
    }
  }

  // The list of the rows made (an empty one when none came).
  PyObject* take() {
    if (!list_) return PyList_New(0);
    Py_SET_SIZE(list_, filled_);
    return std::exchange(list_, nullptr);
  }

 private:
  void add(PyObject* hit) {
    if (!hit) throw PythonErrorSet{};
    PyList_SET_ITEM(list_, filled_++, hit);
    // The kept Hit taken a few rows on.
    if (free_hit_count > 16) __builtin_prefetch(free_hits[free_hit_count - 16], 1);
  }

  PyObject* list_ = nullptr;
  Py_ssize_t filled_ = 0;
  std::string text_;
};

}  // namespace

PyObject* collect_hit_list(query::Set&& set) {
  HitListSink sink;
  try {
    std::move(set).collect_into(sink);
  } catch (const PythonErrorSet&) {
    return nullptr;
  } catch (...) {
    set_engine_error();
    return nullptr;
  }
  return sink.take();
}

PyObject* make_hit_list(const std::vector<query::Hit>& hits) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(hits.size()));
  if (!list) return nullptr;
  prefetch_free_hits(hits.size());
  InterruptPoll poll;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (stopped(poll)) {
      Py_DECREF(list);
      return nullptr;
    }
    PyObject* h = nullptr;
    try {
      h = hits[i].text ? make_hit(hits[i].slug, hits[i].text) : make_hit(hits[i].slug, hits[i].payload_text());
    } catch (...) {
      set_engine_error();
    }
    if (!h) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), h);
  }
  return list;
}

}  // namespace morvane::py
