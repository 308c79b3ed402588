// _ItemStream: the base of an async iterator whose items are mostly ready
// when asked for. A streamed turn hands out one item per `async for` step;
// an async generator costs a frame switch, an asend object and a wrapped
// value for each. Here an item already at hand is handed out by the type's
// own __anext__ and __await__, with no Python frame; only when none is
// ready does the subclass's `_next()` coroutine run, to wait for more (and
// to say how the iteration ends).
#include "py/python.hpp"
#include "py/ref.hpp"
#include "registry.hpp"

#include <cstddef>
#include <new>
#include <vector>

namespace velnor {

namespace {

struct ItemStreamObject {
  PyObject_HEAD
  std::vector<PyObject*>* ready;  // owned references, handed out from `head`
  std::size_t head;
  PyObject* value;  // the item the awaitable returned by __anext__ hands out
};

ItemStreamObject* as_stream(PyObject* self) { return reinterpret_cast<ItemStreamObject*>(self); }

void drop_ready(ItemStreamObject* s) {
  if (!s->ready) return;
  // Taken out first: dropping an item may run code that reads the stream.
  std::vector<PyObject*> items;
  items.swap(*s->ready);
  std::size_t head = s->head;
  s->head = 0;
  for (std::size_t i = head; i < items.size(); ++i) Py_DECREF(items[i]);
}

PyObject* stream_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  ItemStreamObject* s = as_stream(self);
  s->ready = new (std::nothrow) std::vector<PyObject*>();
  if (!s->ready) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  s->head = 0;
  s->value = nullptr;
  return self;
}

int stream_traverse(PyObject* self, visitproc visit, void* arg) {
  ItemStreamObject* s = as_stream(self);
  if (s->ready) {
    for (std::size_t i = s->head; i < s->ready->size(); ++i) Py_VISIT((*s->ready)[i]);
  }
  Py_VISIT(s->value);
  // A heap type's instances hold their type.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int stream_clear(PyObject* self) {
  ItemStreamObject* s = as_stream(self);
  drop_ready(s);
  Py_CLEAR(s->value);
  return 0;
}

void stream_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  stream_clear(self);
  delete as_stream(self)->ready;
  as_stream(self)->ready = nullptr;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// The first item kept (its reference moves to the caller), or null.
PyObject* take_first(ItemStreamObject* s) {
  if (!s->ready || s->head >= s->ready->size()) return nullptr;
  PyObject* item = (*s->ready)[s->head++];
  if (s->head == s->ready->size()) {
    s->ready->clear();
    s->head = 0;
  }
  return item;
}

PyObject* stream_aiter(PyObject* self) { return Py_NewRef(self); }

// An item at hand comes back as the stream itself, awaitable once for it;
// else the subclass's _next() coroutine, which waits for one.
// (Also when an earlier such awaitable has not been awaited yet: the
// coroutine then takes the next item kept, and none is lost.)
PyObject* stream_anext(PyObject* self) {
  ItemStreamObject* s = as_stream(self);
  if (!s->value && (s->value = take_first(s))) return Py_NewRef(self);
  static PyObject* next_name = PyUnicode_InternFromString("_next");
  if (!next_name) return nullptr;
  PyObject* args[] = {self};
  return PyObject_VectorcallMethod(next_name, args, 1, nullptr);
}

PyObject* stream_await(PyObject* self) { return Py_NewRef(self); }

// The awaitable's one step: it returns the item (StopIteration carrying it).
PyObject* stream_iternext(PyObject* self) {
  ItemStreamObject* s = as_stream(self);
  PyObject* item = s->value;
  if (!item) {
    // Awaited other than through __anext__.
    PyErr_SetString(PyExc_TypeError, "a stream is read with 'async for', not awaited");
    return nullptr;
  }
  s->value = nullptr;
  // Built explicitly: a tuple given as the value would become the
  // exception's arguments.
  PyObject* stop = PyObject_Vectorcall(PyExc_StopIteration, &item, 1, nullptr);
  Py_DECREF(item);
  if (!stop) return nullptr;
  PyErr_SetObject(PyExc_StopIteration, stop);
  Py_DECREF(stop);
  return nullptr;
}

// _feed(items): keeps the items, in order, up to the first tuple (the end
// of the iteration, which is returned and not kept; what follows it is
// dropped); None when there is no tuple.
PyObject* stream_feed(PyObject* self, PyObject* items) {
  ItemStreamObject* s = as_stream(self);
  if (!s->ready) return PyErr_NoMemory();
  py::Ref it = py::Ref::steal(PyObject_GetIter(items));
  if (!it) return nullptr;
  while (PyObject* item = PyIter_Next(it.get())) {
    if (PyTuple_CheckExact(item)) return item;
    try {
      s->ready->push_back(item);  // the reference moves in
    } catch (const std::bad_alloc&) {
      Py_DECREF(item);
      return PyErr_NoMemory();
    }
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// _pop(): the first item kept, or None when none is.
PyObject* stream_pop(PyObject* self, PyObject*) {
  if (PyObject* item = take_first(as_stream(self))) return item;
  Py_RETURN_NONE;
}

// _discard(): drops the items kept.
PyObject* stream_discard(PyObject* self, PyObject*) {
  drop_ready(as_stream(self));
  Py_RETURN_NONE;
}

PyMethodDef g_stream_methods[] = {
    {"_feed", stream_feed, METH_O,
     "Keep `items` up to the first tuple, which is returned (None when there is none)."},
    {"_pop", stream_pop, METH_NOARGS, "The first item kept, or None."},
    {"_discard", stream_discard, METH_NOARGS, "Drop the items kept."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_stream_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Base of an async iterator that hands out the items kept with `_feed()` "
                    "at once,\nand awaits the subclass's `_next()` coroutine when none is kept.")},
    {Py_tp_new, reinterpret_cast<void*>(stream_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(stream_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stream_clear)},
    {Py_tp_iternext, reinterpret_cast<void*>(stream_iternext)},
    {Py_am_aiter, reinterpret_cast<void*>(stream_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(stream_anext)},
    {Py_am_await, reinterpret_cast<void*>(stream_await)},
    {Py_tp_methods, g_stream_methods},
    {0, nullptr},
};

PyType_Spec g_stream_spec = {"velnor_sdk._velnor_sdk._ItemStream",
                             static_cast<int>(sizeof(ItemStreamObject)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                             g_stream_slots};

}  // namespace

int register_item_stream(PyObject* module) {
  PyObject* type = PyType_FromSpec(&g_stream_spec);
  if (!type) return -1;
  int rc = PyModule_AddObjectRef(module, "_ItemStream", type);
  Py_DECREF(type);
  return rc;
}

}  // namespace velnor
