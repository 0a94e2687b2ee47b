#include "comm/managed_shared_ptr.hpp"

namespace boostx::detail {

void mp_callback_list::insert(const std::shared_ptr<mp_callback_node>& node) {
  std::lock_guard<std::mutex> lock(mutex);
  TD_ASSERT(!node->prev && !node->next);
  node->next = head;
  if (head) head->prev = node;
  head = node;
}

void mp_callback_list::erase(const std::shared_ptr<mp_callback_node>& node) {
  std::lock_guard<std::mutex> lock(mutex);
  if (node->prev) {
    node->prev->next = node->next;
  } else {
    TD_ASSERT(head == node);
    head = node->next;
  }
  if (node->next) node->next->prev = node->prev;
  // The erased node must not keep its neighbours (or be kept by them) any longer.
  node->prev.reset();
  node->next.reset();
}

void mp_callback_list::drain() {
  while (head) {
    // `node` keeps the node alive while its callback runs, even if the callback destroys the
    // registration that owns it.
    std::shared_ptr<mp_callback_node> node = std::move(head);
    head = std::move(node->next);
    if (head) head->prev.reset();
    node->prev.reset();
    node->invoke();
  }
}

}  // namespace boostx::detail
