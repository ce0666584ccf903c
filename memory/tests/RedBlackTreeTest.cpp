// The intrusive tree: order, balance and the sentinel after random insertions
// and removals, and the searches the allocator relies on.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "memory/RedBlackTree.h"

namespace {

// Drives the tree with items held in vectors and reads its raw links to verify it from outside.
// CheckTree tests the sentinel and root, then has Check walk the nodes and collect their keys,
// which the random test compares with a sorted vector changed in step. The second test probes
// lookups at, between and beyond known keys. The links point into the vectors, so these must not
// grow while items are linked.
struct Item {
  int key;
  rb_node<Item> link;
};

// Yields -1, 0 or 1 without subtracting keys, which could overflow: for 3 and 7 it is 0 - 1 = -1.
int CompareItems(const Item* a, const Item* b) { return (a->key > b->key) - (a->key < b->key); }

using Tree = rb_tree<Item, &Item::link, CompareItems>;

Item* LeftOf(const Item* n) { return n->link.left; }
// The lowest bit of right_red holds the colour, so it is masked off before the value serves as a
// pointer.
Item* RightOf(const Item* n) { return reinterpret_cast<Item*>(n->link.right_red & ~uintptr_t(1)); }
bool IsRed(const Item* n) { return (n->link.right_red & 1) != 0; }

// Checks the subtree below n and returns its black height; appends its keys
// in order.
int Check(const Tree& t, const Item* n, std::vector<int>& keys) {
  if (n == &t.nil) return 1;
  EXPECT_FALSE(IsRed(RightOf(n))) << "red right link below " << n->key;
  if (IsRed(n)) {
    EXPECT_FALSE(IsRed(LeftOf(n))) << "two reds at " << n->key;
  }
  int lh = Check(t, LeftOf(n), keys);
  keys.push_back(n->key);
  int rh = Check(t, RightOf(n), keys);
  EXPECT_EQ(lh, rh) << "black heights differ at " << n->key;
  // Red nodes add nothing: a black node with one red left child gets 1 from both sides and returns
  // 2.
  return lh + (IsRed(n) ? 0 : 1);
}

std::vector<int> CheckTree(const Tree& t) {
  EXPECT_EQ(t.nil.link.left, &t.nil);
  EXPECT_EQ(t.nil.link.right_red, reinterpret_cast<uintptr_t>(&t.nil)) << "sentinel changed";
  EXPECT_FALSE(IsRed(t.root));
  std::vector<int> keys;
  Check(t, t.root, keys);
  return keys;
}

std::vector<int> InOrder(const Tree& t) {
  std::vector<int> keys;
  t.for_each([&](Item* i) { keys.push_back(i->key); });
  return keys;
}

TEST(RedBlackTree, RandomInsertionsAndRemovalsKeepOrderAndBalance) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; round++) {
    int n = 1 + int(rng() % 300);
    std::vector<Item> items(n);
    for (int i = 0; i < n; i++) items[i].key = 2 * i;  // even keys; odd ones are absent
    std::vector<int> order(n);
    for (int i = 0; i < n; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);

    Tree t;
    t.init();
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.first(), nullptr);
    EXPECT_EQ(t.last(), nullptr);
    std::vector<int> present;
    for (int i : order) {
      t.insert(&items[i]);
      present.insert(std::lower_bound(present.begin(), present.end(), 2 * i), 2 * i);
      if (rng() % 8 == 0) {
        ASSERT_EQ(CheckTree(t), present);
      }
    }
    ASSERT_EQ(CheckTree(t), present);
    ASSERT_EQ(InOrder(t), present);

    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) {
      t.remove(&items[i]);
      present.erase(std::lower_bound(present.begin(), present.end(), 2 * i));
      // Small trees are checked after each removal, down to the empty one.
      if (rng() % 8 == 0 || present.size() < 4) {
        ASSERT_EQ(CheckTree(t), present);
      }
    }
    EXPECT_TRUE(t.empty());
  }
}

TEST(RedBlackTree, SearchesAndNeighbours) {
  std::vector<Item> items(100);
  Tree t;
  t.init();
  std::vector<int> order(100);
  for (int i = 0; i < 100; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int i : order) {
    items[i].key = 10 * i;
    t.insert(&items[i]);
  }
  EXPECT_EQ(t.first(), &items[0]);
  EXPECT_EQ(t.last(), &items[99]);
  for (int i = 0; i < 100; i++) {
    Item key{10 * i, {}};
    EXPECT_EQ(t.search(&key), &items[i]);
    EXPECT_EQ(t.nsearch(&key), &items[i]);
    // Falls between two keys: for i = 5 it is 47, so nsearch must return the item with 50. For i =
    // 0 it is -3, below the smallest key.
    key.key = 10 * i - 3;
    EXPECT_EQ(t.search(&key), nullptr);
    EXPECT_EQ(t.nsearch(&key), &items[i]);
    EXPECT_EQ(t.prev(&items[i]), i > 0 ? &items[i - 1] : nullptr);
    EXPECT_EQ(t.next(&items[i]), i < 99 ? &items[i + 1] : nullptr);
  }
  Item beyond{991, {}};
  EXPECT_EQ(t.nsearch(&beyond), nullptr);
}

}  // namespace
