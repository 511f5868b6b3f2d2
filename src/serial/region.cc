// Container groups: creation, counting, joining and release (ownership rules in value.h).
#include <mutex>

#include "serial/detail.h"

namespace zr::serial::detail {

namespace {

// Guards joins: parent links and the member lists of live roots.
std::mutex g_joinMutex;
std::atomic<size_t> g_liveContainers{0};

void addMember(Region* r, Node* n) {
  n->region = r;
  if (r->membersTail) {
    r->membersTail->next = n;
  } else {
    r->members = n;
  }
  r->membersTail = n;
  ++r->weight;
  g_liveContainers.fetch_add(1, std::memory_order_relaxed);
}

Region* rootOf(Region* r) {
  for (Region* p = r->parent.load(std::memory_order_acquire); p;
       p = r->parent.load(std::memory_order_acquire)) {
    r = p;
  }
  return r;
}

void deleteNode(Node* n) {
  if (n->isHash) {
    delete static_cast<HashNode*>(n);
  } else {
    delete static_cast<ArrayNode*>(n);
  }
  g_liveContainers.fetch_sub(1, std::memory_order_relaxed);
}

// Nobody refers to the group any more: free every member, then the group records. Slots do
// not count containers, so this never recurses into other members.
void destroyRoot(Region* root) {
  for (Node* n = root->members; n;) {
    Node* next = n->next;
    deleteNode(n);
    n = next;
  }
  for (Region* g = root->joined; g;) {
    Region* next = g->nextJoined;
    delete g;
    g = next;
  }
  delete root;
}

}  // namespace

Region* regionNew() { return new Region(); }

ArrayNode* newArrayNode(Region* r) {
  auto* n = new ArrayNode();
  addMember(r, n);
  return n;
}

HashNode* newHashNode(Region* r) {
  auto* n = new HashNode();
  n->isHash = true;
  addMember(r, n);
  return n;
}

size_t liveContainers() { return g_liveContainers.load(std::memory_order_relaxed); }

// A group whose count rises from 0 is a joined group reached through a live member: it
// takes its link on its parent again (the caller holds another handle into the same
// structure, so the root is alive meanwhile). Only a group under construction reaches 0
// without a parent; it simply starts counting.
void regionAcquire(Region* r) {
  while (r->refs.fetch_add(1, std::memory_order_acq_rel) == 0) {
    r = r->parent.load(std::memory_order_acquire);
    if (!r) {
      break;
    }
  }
}

void regionRelease(Region* r) {
  while (r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Region* parent = r->parent.load(std::memory_order_acquire);
    if (!parent) {
      destroyRoot(r);
      return;
    }
    r = parent;  // drop the link this group held on its parent
  }
}

void regionJoin(Node* a, Node* b) {
  if (a->region == b->region) {
    return;
  }
  std::lock_guard<std::mutex> lock(g_joinMutex);
  Region* big = rootOf(a->region);
  Region* small = rootOf(b->region);
  if (big == small) {
    return;
  }
  if (big->weight < small->weight) {
    std::swap(big, small);
  }
  // `small` is in use (the caller holds a handle into it), so its count is positive and it
  // now holds one link on `big`.
  big->refs.fetch_add(1, std::memory_order_relaxed);
  small->parent.store(big, std::memory_order_release);
  // A release on the count makes the new parent visible to whoever later moves the count
  // through 0 (they read it with acquire ordering).
  small->refs.fetch_add(0, std::memory_order_release);

  if (small->members) {
    if (big->membersTail) {
      big->membersTail->next = small->members;
    } else {
      big->members = small->members;
    }
    big->membersTail = small->membersTail;
  }
  small->members = small->membersTail = nullptr;
  small->nextJoined = small->joined;
  if (big->joinedTail) {
    big->joinedTail->nextJoined = small;
  } else {
    big->joined = small;
  }
  big->joinedTail = small->joinedTail ? small->joinedTail : small;
  small->joined = small->joinedTail = nullptr;
  big->weight += small->weight;
}

}  // namespace zr::serial::detail
