// Python objects that a native object holds on Python's behalf, kept where
// the cycle collector can see them. A callback often refers back to the
// object that holds it (a closure over it, a bound method of its owner); the
// classes that hold callbacks visit them in tp_traverse and empty them in
// tp_clear, so such cycles are collected.
//
// Two shapes:
//  - HeldSlot: one replaceable reference stored by a setter and read by
//    runtime threads under its mutex.
//  - Holdings / Held: the callables a registry keeps inside its native core,
//    which runtime threads copy and hand around. Each Held links itself into
//    its owner's Holdings for as long as it lives, so the owner can reach
//    every one of them without the core's coroutine lock.
//
// Lock order: the GIL before a Holdings' or slot's mutex; no one takes the
// GIL while holding either mutex (references are dropped after unlocking).
#pragma once

#include "py/object.hpp"
#include "py/ref.hpp"

#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>

namespace velnor::py {

struct HeldSlot {
  std::mutex mutex;
  Ref object;
  bool collected = false;  // emptied by the collector: the owner is going away
};

// Visits the objects of `slots` (null entries are skipped).
int traverse_slots(std::initializer_list<const HeldSlot*> slots, visitproc visit, void* arg);
// Empties `slots` and marks them collected. GIL held.
void clear_slots(std::initializer_list<HeldSlot*> slots);

class Held;

class Holdings : public std::enable_shared_from_this<Holdings> {
 public:
  // Holds `o` (borrowed). GIL held.
  std::shared_ptr<Held> hold(PyObject* o);
  int traverse(visitproc visit, void* arg);
  // Drops every held object; later reads of them give null. GIL held.
  void clear();

 private:
  friend class Held;
  std::mutex mutex_;
  std::list<Held*> items_;
};

class Held {
 public:
  Held(std::shared_ptr<Holdings> owner, Ref object);
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // A new strong reference, or null once the owner was cleared. GIL held
  // (the GIL orders this read against tp_clear, which also holds it).
  Ref get() const { return Ref::borrow(object_.get()); }

 private:
  friend class Holdings;
  std::shared_ptr<Holdings> owner_;
  std::list<Held*>::iterator at_;
  bool linked_ = false;
  Ref object_;
};

// tp_dealloc for a collector-tracked class whose value is T and whose
// references are dropped by `Clear`.
template <class T, int (*Clear)(PyObject*)>
void gc_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Clear(self);
  dealloc<T>(self);
}

}  // namespace velnor::py
