// The editor's B-tree (see directory_tree.hpp).
#include "directory_tree.hpp"

#include <algorithm>
#include <tarnwick_dat/writer.hpp>
#include <unordered_map>
#include <utility>

namespace tarnwick_dat::detail {

namespace {

// Binary search for the first entry whose id is not below `id`, so the entries must be in
// ascending id order. In an inner node the same position is also the index of the child to descend
// into: with ids 10, 20, 30, a search for 25 gives 2, and child 2 holds the ids between 20 and 30.
template <class Entries>
auto by_id(Entries& entries, std::uint32_t id) {
  return std::lower_bound(
      entries.begin(), entries.end(), id,
      [](const DatFileEntry& entry, std::uint32_t key) { return entry.id < key; });
}

}  // namespace

// Takes over a whole directory, `loaded[0]` being the root, and returns whether it can be searched
// as a B-tree. The nodes, their chains and `size_` are filled in even when the answer is false, so
// that `rebuild` can retire them.
bool DirectoryTree::load(std::vector<LoadedNode> loaded) {
  nodes_.clear();
  loader_ = nullptr;
  root_ = kNone;
  size_ = 0;
  changed_ = false;
  if (loaded.empty()) return true;
  std::unordered_map<std::uint32_t, std::size_t> index;
  // A repeated offset keeps its first index, so no child can refer to the later node.
  for (std::size_t i = 0; i < loaded.size(); ++i) index.emplace(loaded[i].chain.offset, i);
  nodes_.resize(loaded.size());
  bool searchable = true;
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    LoadedNode& from = loaded[i];
    Node& node = nodes_[i];
    node.old = std::move(from.chain);
    node.entries = std::move(from.entries);
    size_ += node.entries.size();
    if (from.leaf) continue;
    // An inner node has a child on each side of each entry.
    if (node.entries.empty() || from.children.size() != node.entries.size() + 1) searchable = false;
    for (std::uint32_t child : from.children) {
      auto found = index.find(child);
      if (found == index.end()) {
        // The loop goes on after a bad child, since an early return would leave the later nodes
        // without their chains.
        searchable = false;
        continue;
      }
      node.children.push_back(found->second);
    }
  }
  root_ = 0;
  // The walk below picks separators by child index, so it needs the child counts checked first.
  if (!searchable) return false;

  // Ids in order, each subtree between its separators, leaves below the root not empty, and not
  // too deep. A stack: a hostile directory may be deep.
  struct Pending {
    std::size_t node;
    std::size_t depth;
    std::optional<std::uint32_t> above;  // every id must be greater
    std::optional<std::uint32_t> below;  // and less
  };
  std::vector<Pending> pending{{0, 1, std::nullopt, std::nullopt}};
  std::size_t visited = 0;
  while (!pending.empty()) {
    const Pending at = pending.back();
    pending.pop_back();
    // In a loop or with a shared node the walk would visit more nodes than exist, so the count
    // also guarantees that it ends.
    if (at.depth > kMaxDepth || ++visited > nodes_.size()) return false;
    const Node& node = nodes_[at.node];
    if (node.leaf() && node.entries.empty() && at.node != 0) return false;
    for (std::size_t i = 0; i < node.entries.size(); ++i) {
      const std::uint32_t id = node.entries[i].id;
      if ((at.above && id <= *at.above) || (at.below && id >= *at.below)) return false;
      if (i > 0 && id <= node.entries[i - 1].id) return false;
    }
    // Child `c` lies between entries `c - 1` and `c`, and the outer children inherit the node's
    // own limits. A node with ids 10 and 20 inside (5, 30) gives its children (5, 10), (10, 20)
    // and (20, 30).
    for (std::size_t c = 0; c < node.children.size(); ++c) {
      pending.push_back({node.children[c], at.depth + 1,
                         c == 0 ? at.above : std::optional(node.entries[c - 1].id),
                         c == node.entries.size() ? at.below : std::optional(node.entries[c].id)});
    }
  }
  // A smaller count means that some loaded node cannot be reached from the root.
  return visited == nodes_.size();
}

// Replaces the tree's content with `entries`. The old nodes stay in `nodes_` marked as not live,
// because `retired_chains` still has to report their chains, and the new nodes are appended after
// them.
void DirectoryTree::rebuild(std::vector<DatFileEntry> entries) {
  for (Node& node : nodes_) node.live = false;
  size_ = entries.size();
  changed_ = true;
  root_ = kNone;
  // The bulk layout, into memory: a node's "offset" is its index + 1.
  auto root = write_directory_tree(
      entries, kMaxEntries,
      [this](std::span<const std::uint32_t> branches, std::span<const DatFileEntry> node_entries)
          -> std::expected<std::uint32_t, WriteError> {
        // The added 1 keeps 0 free to mean "no root". With three old nodes in place, the first new
        // one gets index 3 and is reported as 4, and a parent's branch 4 is turned back into 3.
        const std::size_t n = add_node();
        Node& node = nodes_[n];
        node.entries.assign(node_entries.begin(), node_entries.end());
        for (std::uint32_t branch : branches) node.children.push_back(branch - 1);
        return static_cast<std::uint32_t>(n + 1);
      });
  if (root && *root != 0) root_ = *root - 1;
}

// Starts with a single unread root that knows only its offset. The entry count has to come from
// the caller, since nothing has been read to count.
void DirectoryTree::start_lazy(std::uint32_t root_offset, std::size_t size, Loader loader) {
  nodes_.clear();
  nodes_.emplace_back();
  nodes_[0].old.offset = root_offset;
  nodes_[0].loaded = false;
  root_ = 0;
  size_ = size;
  changed_ = false;
  loader_ = std::move(loader);
}

// Reads a node on first use. It may grow `nodes_`, so call it before taking a reference to any
// node, and before looking at entries or `leaf()`: an unread node has no children yet and would
// pass for a leaf.
void DirectoryTree::ensure(std::size_t n) {
  if (nodes_[n].loaded) return;
  // Set before the read, so the loader is asked at most once per node, even if it fails.
  nodes_[n].loaded = true;
  std::optional<LoadedNode> read = loader_(nodes_[n].old.offset);
  if (!read) return;
  nodes_[n].old = std::move(read->chain);
  nodes_[n].entries = std::move(read->entries);
  if (read->leaf) return;
  // Each child a node not read yet (nodes_ grows: index it again).
  for (std::uint32_t child : read->children) {
    const std::size_t c = nodes_.size();
    nodes_.emplace_back();
    nodes_[c].old.offset = child;
    nodes_[c].loaded = false;
    nodes_[n].children.push_back(c);
  }
}

void DirectoryTree::load_all() {
  if (root_ == kNone) return;
  std::vector<std::size_t> pending{root_};
  while (!pending.empty()) {
    const std::size_t n = pending.back();
    pending.pop_back();
    ensure(n);
    pending.insert(pending.end(), nodes_[n].children.begin(), nodes_[n].children.end());
  }
}

// The result points into the node's own entries, so it must not be kept across a change to the
// tree. Writing through it marks nothing dirty.
DatFileEntry* DirectoryTree::find(std::uint32_t id) {
  std::size_t n = root_;
  while (n != kNone) {
    ensure(n);
    Node& node = nodes_[n];
    auto at = by_id(node.entries, id);
    if (at != node.entries.end() && at->id == id) return &*at;
    if (node.leaf()) return nullptr;
    n = node.children[static_cast<std::size_t>(at - node.entries.begin())];
  }
  return nullptr;
}

// A new node has no stored form yet, so it starts dirty. Growing `nodes_` invalidates references
// to nodes, but not indexes.
std::size_t DirectoryTree::add_node() {
  nodes_.emplace_back();
  nodes_.back().dirty = true;
  return nodes_.size() - 1;
}

// Marks this node alone; `mark_dirty_paths` later carries the mark up to its ancestors.
void DirectoryTree::touch(std::size_t n) {
  nodes_[n].dirty = true;
  changed_ = true;
}

// The slot is kept, so other indexes stay valid and the node's old chain can still be retired.
void DirectoryTree::drop(std::size_t n) {
  nodes_[n].live = false;
  nodes_[n].dirty = false;
  changed_ = true;
}

std::optional<DatFileEntry> DirectoryTree::put(const DatFileEntry& entry) {
  std::optional<DatFileEntry> replaced;
  if (root_ == kNone) {
    root_ = add_node();
    nodes_[root_].entries.push_back(entry);
    changed_ = true;
  } else if (auto split = insert_below(root_, entry, replaced)) {
    // The root itself was split, so a new root is put above both halves. This is the only place
    // where `put` makes the tree deeper.
    const std::size_t top = add_node();
    nodes_[top].entries.push_back(split->middle);
    nodes_[top].children = {root_, split->right};
    root_ = top;
  }
  if (!replaced) ++size_;
  return replaced;
}

// Inserts or replaces below `n`. A returned split means that `n` overflowed, and the caller must
// place the middle entry and the right node in the parent.
std::optional<DirectoryTree::Split> DirectoryTree::insert_below(
    std::size_t n, const DatFileEntry& entry, std::optional<DatFileEntry>& replaced) {
  ensure(n);
  const auto at = by_id(nodes_[n].entries, entry.id);
  const auto i = static_cast<std::size_t>(at - nodes_[n].entries.begin());
  if (at != nodes_[n].entries.end() && at->id == entry.id) {
    replaced = *at;
    *at = entry;
    touch(n);
    return std::nullopt;
  }
  if (nodes_[n].leaf()) {
    nodes_[n].entries.insert(at, entry);
    touch(n);
  } else {
    // nodes_ may grow below: index it again afterwards.
    auto split = insert_below(nodes_[n].children[i], entry, replaced);
    if (!split) return std::nullopt;
    Node& node = nodes_[n];
    node.entries.insert(node.entries.begin() + static_cast<std::ptrdiff_t>(i), split->middle);
    // The right half goes just after the child that was split: if child 1 splits, the middle entry
    // becomes entry 1 and the new node child 2.
    node.children.insert(node.children.begin() + static_cast<std::ptrdiff_t>(i) + 1, split->right);
    touch(n);
  }
  if (nodes_[n].entries.size() <= kMaxEntries) return std::nullopt;
  return split(n);
}

DirectoryTree::Split DirectoryTree::split(std::size_t n) {
  // Added before the references below are taken, since it may move every node.
  const std::size_t right = add_node();
  Node& left = nodes_[n];
  Node& other = nodes_[right];
  // With 5 entries and 6 children, entry 2 moves up, the left node keeps entries 0-1 and children
  // 0-2, and the right one gets entries 3-4 and children 3-5. Both keep one child more than
  // entries.
  const std::size_t middle = left.entries.size() / 2;
  Split result{left.entries[middle], right};
  other.entries.assign(left.entries.begin() + static_cast<std::ptrdiff_t>(middle) + 1,
                       left.entries.end());
  left.entries.resize(middle);
  if (!left.leaf()) {
    other.children.assign(left.children.begin() + static_cast<std::ptrdiff_t>(middle) + 1,
                          left.children.end());
    left.children.resize(middle + 1);
  }
  touch(n);
  return result;
}

std::optional<DatFileEntry> DirectoryTree::remove(std::uint32_t id) {
  if (root_ == kNone) return std::nullopt;
  auto removed = remove_below(root_, id);
  if (!removed) return std::nullopt;
  --size_;
  // The root may be left an inner node with one child (which takes its place), or an empty leaf,
  // which stays: an archive without files still has its root node.
  Node& root = nodes_[root_];
  if (!root.leaf() && root.entries.empty()) {
    const std::size_t only = root.children.front();
    drop(root_);
    root_ = only;
  }
  return removed;
}

// Removes `id` below `n` and repairs each child on the way back up. Node `n` itself may be left
// short or empty, which its caller has to mend.
std::optional<DatFileEntry> DirectoryTree::remove_below(std::size_t n, std::uint32_t id) {
  ensure(n);
  const auto at = by_id(nodes_[n].entries, id);
  const auto i = static_cast<std::size_t>(at - nodes_[n].entries.begin());
  if (at != nodes_[n].entries.end() && at->id == id) {
    const DatFileEntry removed = *at;
    if (nodes_[n].leaf()) {
      nodes_[n].entries.erase(at);
    } else {
      // The entry's place goes to the greatest id of the subtree before it.
      const DatFileEntry before = remove_last(nodes_[n].children[i]);
      // This must come before `fix_child`, which may move entry `i` down into a merged node and
      // would otherwise bring the removed entry back.
      nodes_[n].entries[i] = before;
      fix_child(n, i);
    }
    touch(n);
    return removed;
  }
  if (nodes_[n].leaf()) return std::nullopt;
  auto removed = remove_below(nodes_[n].children[i], id);
  if (removed) fix_child(n, i);
  return removed;
}

// Takes the greatest entry of the subtree by following the last child down to a leaf, which must
// not be empty.
DatFileEntry DirectoryTree::remove_last(std::size_t n) {
  ensure(n);
  touch(n);
  if (nodes_[n].leaf()) {
    const DatFileEntry last = nodes_[n].entries.back();
    nodes_[n].entries.pop_back();
    return last;
  }
  const std::size_t last_child = nodes_[n].children.size() - 1;
  const DatFileEntry last = remove_last(nodes_[n].children[last_child]);
  fix_child(n, last_child);
  return last;
}

// After a removal below child `i` of node `n`: the child may be an inner node with no entry, an
// empty leaf, or a node with few entries.
void DirectoryTree::fix_child(std::size_t n, std::size_t i) {
  const std::size_t c = nodes_[n].children[i];
  if (!nodes_[c].leaf() && nodes_[c].entries.empty()) {
    // An inner node without entries has exactly one child, whose ids fit the same range, so that
    // child can take its place.
    nodes_[n].children[i] = nodes_[c].children.front();
    drop(c);
    touch(n);
    return;
  }
  if (nodes_[c].entries.size() >= kMinEntries) return;
  // The neighbours, whose entries may move.
  if (i > 0) ensure(nodes_[n].children[i - 1]);
  // Both the entries and the kind of a neighbour are known only once it has been read.
  if (i + 1 < nodes_[n].children.size()) ensure(nodes_[n].children[i + 1]);

  // A neighbour of the same kind: the left one first.
  auto same_kind = [&](std::size_t j) {
    // Joining a leaf to an inner node would break the rule of one child more than entries.
    return nodes_[nodes_[n].children[j]].leaf() == nodes_[c].leaf();
  };
  // Index of the left node of the pair, so it is `i` itself when the right neighbour is used.
  std::optional<std::size_t> left;
  if (i > 0 && same_kind(i - 1)) {
    left = i - 1;
  } else if (i + 1 < nodes_[n].children.size() && same_kind(i + 1)) {
    left = i;
  }
  if (left) {
    const std::size_t a = nodes_[n].children[*left];
    const std::size_t b = nodes_[n].children[*left + 1];
    std::vector<DatFileEntry> entries = std::move(nodes_[a].entries);
    // The separator comes down between the two lists. This keeps the ids in order and the child
    // count right: 2 and 3 entries with 3 and 4 children become 6 entries with 7 children.
    entries.push_back(nodes_[n].entries[*left]);
    entries.insert(entries.end(), nodes_[b].entries.begin(), nodes_[b].entries.end());
    std::vector<std::size_t> children = std::move(nodes_[a].children);
    children.insert(children.end(), nodes_[b].children.begin(), nodes_[b].children.end());
    Node& parent = nodes_[n];
    if (entries.size() <= kMaxEntries) {
      // Merge: b goes, and with it the separator and b's branch in the parent.
      nodes_[a].entries = std::move(entries);
      nodes_[a].children = std::move(children);
      parent.entries.erase(parent.entries.begin() + static_cast<std::ptrdiff_t>(*left));
      parent.children.erase(parent.children.begin() + static_cast<std::ptrdiff_t>(*left) + 1);
      drop(b);
      touch(a);
    } else {
      // Share: half each, the middle entry the new separator.
      const std::size_t middle = entries.size() / 2;
      parent.entries[*left] = entries[middle];
      nodes_[b].entries.assign(entries.begin() + static_cast<std::ptrdiff_t>(middle) + 1,
                               entries.end());
      entries.resize(middle);
      nodes_[a].entries = std::move(entries);
      if (!children.empty()) {
        nodes_[b].children.assign(children.begin() + static_cast<std::ptrdiff_t>(middle) + 1,
                                  children.end());
        children.resize(middle + 1);
      }
      nodes_[a].children = std::move(children);
      touch(a);
      touch(b);
    }
    // The parent may now be short or empty itself, which is settled one level up, or in `remove`
    // for the root.
    touch(n);
    return;
  }

  // No neighbour of its kind: an empty leaf goes, and its separator moves down into the subtree
  // beside it (as that subtree's greatest or smallest id), which may split there.
  if (!nodes_[c].leaf() || !nodes_[c].entries.empty()) return;
  const bool from_left = i > 0;
  // For `i` = 2 this is entry 1, and after the erasures child 1 is the subtree beside it. For `i`
  // = 0 it is entry 0, and the former child 1 has moved to index 0, so `k` finds the neighbour
  // either way.
  const std::size_t k = from_left ? i - 1 : 0;  // the separator's index
  const DatFileEntry separator = nodes_[n].entries[k];
  Node& parent = nodes_[n];
  parent.entries.erase(parent.entries.begin() + static_cast<std::ptrdiff_t>(k));
  parent.children.erase(parent.children.begin() + static_cast<std::ptrdiff_t>(i));
  drop(c);
  touch(n);
  const std::size_t beside = nodes_[n].children[k];
  std::optional<DatFileEntry> replaced;
  if (auto split = insert_below(beside, separator, replaced)) {
    Node& node = nodes_[n];
    node.entries.insert(node.entries.begin() + static_cast<std::ptrdiff_t>(k), split->middle);
    node.children.insert(node.children.begin() + static_cast<std::ptrdiff_t>(k) + 1, split->right);
  }
}

// Marks every node with a dirty descendant, because a stored parent names its children by offset.
// Nodes are appended after their children, so the root comes last.
bool DirectoryTree::mark_dirty_paths(std::size_t n, std::vector<std::size_t>& order) {
  if (!nodes_[n].loaded) return false;  // nothing below it was reached, so nothing changed
  bool dirty = nodes_[n].dirty;
  // The call stands before `||` so that it runs for every child; the other way round, the children
  // after the first dirty one would be skipped.
  for (std::size_t child : nodes_[n].children) dirty = mark_dirty_paths(child, order) || dirty;
  nodes_[n].dirty = dirty;
  if (dirty) order.push_back(n);
  return dirty;
}

void DirectoryTree::ensure_root() {
  if (root_ == kNone) root_ = add_node();
}

// The marks set here stay on the nodes, so `retired_chains` includes the ancestors of changed
// nodes only when called afterwards.
std::vector<std::size_t> DirectoryTree::dirty_nodes() {
  std::vector<std::size_t> order;
  if (root_ != kNone) mark_dirty_paths(root_, order);
  return order;
}

// Lists the stored chains of nodes that were changed or dropped. Offset 0 marks a node that was
// never stored, and an unread node is left out because only its offset is known. The pointers lead
// into `nodes_` and do not survive its growth.
std::vector<const OldChain*> DirectoryTree::retired_chains() const {
  std::vector<const OldChain*> chains;
  for (const Node& node : nodes_) {
    if (node.loaded && node.old.offset != 0 && (node.dirty || !node.live)) {
      chains.push_back(&node.old);
    }
  }
  return chains;
}

}  // namespace tarnwick_dat::detail
