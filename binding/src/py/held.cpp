#include "py/held.hpp"

#include <utility>
#include <vector>

namespace velnor::py {

int traverse_slots(std::initializer_list<const HeldSlot*> slots, visitproc visit, void* arg) {
  for (const HeldSlot* slot : slots) {
    if (slot) Py_VISIT(slot->object.get());
  }
  return 0;
}

void clear_slots(std::initializer_list<HeldSlot*> slots) {
  for (HeldSlot* slot : slots) {
    if (!slot) continue;
    Ref dropped;
    {
      std::lock_guard lock(slot->mutex);
      dropped = std::exchange(slot->object, Ref());
      slot->collected = true;
    }
    dropped.reset_with_gil();  // outside the lock: it may run Python code
  }
}

std::shared_ptr<Held> Holdings::hold(PyObject* o) {
  auto held = std::make_shared<Held>(shared_from_this(), Ref::borrow(o));
  std::lock_guard lock(mutex_);
  held->at_ = items_.insert(items_.end(), held.get());
  held->linked_ = true;
  return held;
}

int Holdings::traverse(visitproc visit, void* arg) {
  // Under the mutex no Held can unlink, and none can drop its object: that
  // happens only after it unlinked.
  std::lock_guard lock(mutex_);
  for (const Held* h : items_) Py_VISIT(h->object_.get());
  return 0;
}

void Holdings::clear() {
  std::vector<Ref> dropped;
  {
    std::lock_guard lock(mutex_);
    for (Held* h : items_) {
      if (h->object_) dropped.push_back(std::exchange(h->object_, Ref()));
    }
  }
  for (Ref& r : dropped) r.reset_with_gil();  // outside the lock: may run Python code
}

Held::Held(std::shared_ptr<Holdings> owner, Ref object)
    : owner_(std::move(owner)), at_(), object_(std::move(object)) {}

Held::~Held() {
  // Unlinked first, so that the owner stops seeing the object before it is
  // dropped (after the body, with the GIL taken by the reference itself).
  if (!linked_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->items_.erase(at_);
}

}  // namespace velnor::py
