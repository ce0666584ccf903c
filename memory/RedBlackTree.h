// Intrusive left-leaning red-black tree: the ordered set behind every tree of
// the allocator (free runs, dirty chunks, bin runs, extents).
//
// The node is two words inside the element itself: the left child, and the
// right child with the node's colour in bit 0 (1 = red); there are no parent
// links. A tree is its root plus a sentinel of its own, a full element whose
// links point to itself and which is black; it stands for the absent child.
// Nothing here allocates or fails. Elements compare with a function returning
// -1, 0 or +1, and no two elements of one tree compare equal (every order
// ends in an address), so "equal" means "the same element".
//
// Balancing follows the 2-3 variant of the left-leaning tree: no right link
// is red and no two reds follow each other, so the height stays below
// 2 log2(n + 1) and the recursion below is at most 64 deep. Insertion splits
// and rotates on the way back up; removal pushes a red link down in front of
// it (so that the element removed never is a lone black node) and mends on the
// way back.
#pragma once

#include <stdint.h>

template <typename T>
struct rb_node {
  T* left;
  uintptr_t right_red;  // right child | 1 when the node is red
};

template <typename T, rb_node<T> T::*Link, int (*Compare)(const T*, const T*)>
struct rb_tree {
  T* root;
  T nil;  // sentinel: links point to itself, black

  void init() {
    (nil.*Link).left = &nil;
    (nil.*Link).right_red = reinterpret_cast<uintptr_t>(&nil);
    root = &nil;
  }

  bool empty() const { return root == &nil; }

  // Smallest / largest element, or null.
  T* first() const { return or_null(leftmost(root)); }
  T* last() const { return or_null(rightmost(root)); }

  // The element equal to key, or null.
  T* search(const T* key) const {
    T* n = root;
    while (n != &nil) {
      int c = Compare(key, n);
      if (c == 0) return n;
      n = c < 0 ? left(n) : right(n);
    }
    return nullptr;
  }

  // The smallest element not below key, or null.
  T* nsearch(const T* key) const {
    T* n = root;
    T* best = nullptr;
    while (n != &nil) {
      int c = Compare(key, n);
      if (c == 0) return n;
      if (c < 0) {
        best = n;
        n = left(n);
      } else {
        n = right(n);
      }
    }
    return best;
  }

  // The element before / after `node` (which is in the tree), or null.
  T* prev(const T* node) const {
    T* n = root;
    T* best = nullptr;
    while (n != &nil) {
      int c = Compare(node, n);
      if (c == 0) {
        if (left(n) == &nil) break;
        return rightmost(left(n));
      }
      if (c > 0) {
        best = n;
        n = right(n);
      } else {
        n = left(n);
      }
    }
    return best;
  }
  T* next(const T* node) const {
    T* n = root;
    T* best = nullptr;
    while (n != &nil) {
      int c = Compare(node, n);
      if (c == 0) {
        if (right(n) == &nil) break;
        return leftmost(right(n));
      }
      if (c < 0) {
        best = n;
        n = left(n);
      } else {
        n = right(n);
      }
    }
    return best;
  }

  // Calls f(element) for every element in order. f must not change the tree.
  template <typename F>
  void for_each(F&& f) const {
    walk(root, f);
  }

  // `node` must not be in the tree.
  void insert(T* node) { insert_if_absent(node); }

  // Inserts `node` unless an element equal to it is in the tree already, in
  // which case the tree is left as it was and the result is false: one
  // descent where a search before the insertion would take two.
  //
  // Most insertions end below a black node without children: the new red
  // element becomes its left child, or takes its place and makes it its own
  // (red) left child, and no other node changes. One loop finds that out;
  // the rest are balanced on the way back up by the recursive insertion.
  bool insert_if_absent(T* node) {
    T* parent = &nil;
    T* grandparent = &nil;
    int side = 0, parent_side = 0;  // where node goes below parent, parent below grandparent
    for (T* n = root; n != &nil;) {
      int c = Compare(node, n);
      if (c == 0) return false;
      grandparent = parent;
      parent_side = side;
      parent = n;
      side = c;
      n = c < 0 ? left(n) : right(n);
    }
    if (parent != &nil && !red(parent) && left(parent) == &nil) {
      // parent is a black leaf: its right link is the sentinel too.
      if (side < 0) {
        make_leaf(node, true);
        set_left(parent, node);
      } else {
        make_leaf(node, false);
        set_left(node, parent);
        set_red(parent, true);
        if (grandparent == &nil) root = node;
        else if (parent_side < 0) set_left(grandparent, node);
        else set_right(grandparent, node);
      }
      return true;
    }
    root = insert_at(root, node);
    set_red(root, false);
    return true;
  }

  // `node` must be in the tree.
  void remove(T* node) {
    if (!red(left(root)) && !red(right(root))) set_red(root, true);
    root = remove_at(root, node);
    if (root != &nil) set_red(root, false);
  }

  // Removes the smallest element and returns it; the tree must not be
  // empty. The path to it is known, so no comparisons are made. The
  // smallest element is a leaf, and most removals change only its
  // neighbourhood: when it is red (the left half of its parent's 3-node) or
  // the only element it is cut off; when its parent is red, or its sibling
  // a 3-node, the parent and sibling are regrouped below the grandparent.
  // Only a path of 2-nodes is rebalanced by the recursive removal.
  T* remove_first() {
    T* grandparent = &nil;
    T* parent = &nil;
    T* first = root;
    while (left(first) != &nil) {
      grandparent = parent;
      parent = first;
      first = left(first);
    }
    if (red(first)) {
      set_left(parent, &nil);
      return first;
    }
    if (parent == &nil) {
      root = &nil;
      return first;
    }
    // first is a black leaf, so its sibling is black and has at most a red
    // left child, and no right child.
    T* sibling = right(parent);
    T* nephew = left(sibling);
    if (red(parent) && nephew == &nil) {
      // The parent joins the sibling as its red left child.
      make_leaf(parent, true);
      set_left(sibling, parent);
      set_left(grandparent, sibling);
      return first;
    }
    if (red(parent) || nephew != &nil) {
      // The nephew takes the parent's place and colour, parent and sibling
      // become its black children.
      bool was_red = red(parent);
      make_leaf(parent, false);
      set_left(sibling, &nil);
      set_left(nephew, parent);
      set_right(nephew, sibling);
      set_red(nephew, was_red);
      if (grandparent == &nil) root = nephew;
      else set_left(grandparent, nephew);
      return first;
    }
    if (!red(left(root)) && !red(right(root))) set_red(root, true);
    root = remove_min(root);
    if (root != &nil) set_red(root, false);
    return first;
  }

 private:
  static T* left(const T* n) { return (n->*Link).left; }
  static T* right(const T* n) {
    return reinterpret_cast<T*>((n->*Link).right_red & ~uintptr_t(1));
  }
  static bool red(const T* n) { return ((n->*Link).right_red & 1) != 0; }
  static void set_left(T* n, T* l) { (n->*Link).left = l; }
  static void set_right(T* n, T* r) {
    uintptr_t& w = (n->*Link).right_red;
    w = reinterpret_cast<uintptr_t>(r) | (w & 1);
  }
  static void set_red(T* n, bool r) {
    uintptr_t& w = (n->*Link).right_red;
    w = (w & ~uintptr_t(1)) | uintptr_t(r);
  }

  void make_leaf(T* n, bool is_red) {
    set_left(n, &nil);
    (n->*Link).right_red = reinterpret_cast<uintptr_t>(&nil) | uintptr_t(is_red);
  }

  T* or_null(T* n) const { return n == &nil ? nullptr : n; }
  T* leftmost(T* n) const {
    if (n == &nil) return n;
    while (left(n) != &nil) n = left(n);
    return n;
  }
  T* rightmost(T* n) const {
    if (n == &nil) return n;
    while (right(n) != &nil) n = right(n);
    return n;
  }

  template <typename F>
  void walk(T* n, F& f) const {
    while (n != &nil) {
      walk(left(n), f);
      T* r = right(n);  // read before f, which may reuse the element's memory
      f(n);
      n = r;
    }
  }

  static T* rotate_left(T* h) {
    T* x = right(h);
    set_right(h, left(x));
    set_left(x, h);
    set_red(x, red(h));
    set_red(h, true);
    return x;
  }
  static T* rotate_right(T* h) {
    T* x = left(h);
    set_left(h, right(x));
    set_right(x, h);
    set_red(x, red(h));
    set_red(h, true);
    return x;
  }
  // Only ever applied to a node whose two children are real elements.
  static void flip(T* h) {
    set_red(h, !red(h));
    set_red(left(h), !red(left(h)));
    set_red(right(h), !red(right(h)));
  }
  static T* balance(T* h) {
    if (red(right(h)) && !red(left(h))) h = rotate_left(h);
    if (red(left(h)) && red(left(left(h)))) h = rotate_right(h);
    if (red(left(h)) && red(right(h))) flip(h);
    return h;
  }
  static T* move_red_left(T* h) {
    flip(h);
    if (red(left(right(h)))) {
      set_right(h, rotate_right(right(h)));
      h = rotate_left(h);
      flip(h);
    }
    return h;
  }
  static T* move_red_right(T* h) {
    flip(h);
    if (red(left(left(h)))) {
      h = rotate_right(h);
      flip(h);
    }
    return h;
  }

  // `node` is known to be absent (insert_if_absent's descent found no equal
  // element), so it always ends up as a new red leaf.
  T* insert_at(T* h, T* node) {
    if (h == &nil) {
      make_leaf(node, true);
      return node;
    }
    if (Compare(node, h) < 0)
      set_left(h, insert_at(left(h), node));
    else
      set_right(h, insert_at(right(h), node));
    return balance(h);
  }

  T* remove_min(T* h) {
    if (left(h) == &nil) return &nil;
    if (!red(left(h)) && !red(left(left(h)))) h = move_red_left(h);
    set_left(h, remove_min(left(h)));
    return balance(h);
  }

  T* remove_at(T* h, T* node) {
    if (Compare(node, h) < 0) {
      if (!red(left(h)) && !red(left(left(h)))) h = move_red_left(h);
      set_left(h, remove_at(left(h), node));
    } else {
      if (red(left(h))) h = rotate_right(h);
      if (h == node && right(h) == &nil) return &nil;
      if (!red(right(h)) && !red(left(right(h)))) h = move_red_right(h);
      if (h == node) {
        // The smallest element of the right subtree takes the node's place.
        T* m = leftmost(right(h));
        T* r = remove_min(right(h));
        set_left(m, left(h));
        (m->*Link).right_red = (h->*Link).right_red;
        set_right(m, r);
        h = m;
      } else {
        set_right(h, remove_at(right(h), node));
      }
    }
    return balance(h);
  }
};
