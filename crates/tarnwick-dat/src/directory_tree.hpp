// The directory as the archive editor holds it: a B-tree in id order, each node with the chain it
// stands in, its entries and its children, changed in memory and written anew where it changed.
//
// The tree the editor keeps (and the form write_directory_tree lays out):
// - a node holds at most 61 entries in ascending id order;
// - a leaf has no children (branch word 0 is 0); an inner node with k >= 1 entries has k + 1
//   children, every one present, and child i holds the ids between entries i - 1 and i;
// - leaves may lie at different depths (archives laid out in bulk have them so); every search
//   still ends in a leaf.
// Inserting into a full node splits it (30 entries, the middle one up, 30); a node left with fewer
// than 30 entries by a removal is merged with a neighbour of its kind (leaf with leaf, inner with
// inner) when both fit in one node, else shares entries with it; an inner node left with no
// entry is replaced by its one child; an empty leaf with no leaf beside it is dropped and its
// separator goes down into the neighbouring subtree. So an inner node never lacks a child. The
// root stays even when it holds nothing.
//
// A tree may also be started lazily (start_lazy): only the root is known, by its offset, and each
// node is read (through the loader) when a search, a change or a walk first reaches it, so an
// edit of a large archive materialises only the nodes on the paths it changes and their
// neighbours. The caller has made sure beforehand that the nodes on disk form the tree described
// above.
//
// Any node that changes is marked dirty; at commit every node on the path from the root to a
// dirty node is dirty too (its branch word changes), and each dirty node is written to new
// blocks while its old chain is freed, as is the chain of every node dropped from the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <vector>

namespace tarnwick_dat::detail {

// A chain of blocks as it stands in the archive.
struct OldChain {
  std::uint32_t offset = 0;           // 0: none (a node not written yet)
  std::vector<std::uint32_t> blocks;  // in chain order
  bool long_last_block = false;       // its last run reaches past its own block
};

class DirectoryTree {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Fewer entries than this after a removal: merge with a neighbour, or share with it.
  static constexpr std::size_t kMinEntries = kMaxEntries / 2;
  // Deeper trees are rebuilt: a B-tree of 61 entries per node holds every possible id in 6
  // levels, and the editor walks the tree recursively.
  static constexpr std::size_t kMaxDepth = 32;

  struct Node {
    OldChain old;  // where the node stands in the archive now
    std::vector<DatFileEntry> entries;
    std::vector<std::size_t> children;  // node indices: none for a leaf, else entries + 1
    bool dirty = false;                 // to be written (changed, new, or a child moved)
    bool live = true;                   // still part of the tree
    bool loaded = true;                 // false: only `old.offset` is known yet (start_lazy)
    std::uint32_t new_offset = 0;       // set at commit for a dirty node

    bool leaf() const noexcept { return children.empty(); }
  };

  // A node as read from the archive, for load().
  struct LoadedNode {
    OldChain chain;
    std::vector<DatFileEntry> entries;
    std::vector<std::uint32_t> children;  // offsets of the children the reader visits
    bool leaf = true;
  };

  // Reads the node at an offset; nullopt when it cannot (the tree then holds it as empty and
  // the caller must not write the tree: it knows, through its loader).
  using Loader = std::function<std::optional<LoadedNode>(std::uint32_t offset)>;

  DirectoryTree() = default;

  // Builds the tree from nodes read in the reader's order (a node, then its children from the
  // lowest branch up), `nodes[0]` the root. False when they do not form a B-tree in id order as
  // described above (unsorted entries, a missing child, an inner node without entries, an empty
  // leaf below the root, a tree deeper than 32 levels): the caller then rebuilds it.
  bool load(std::vector<LoadedNode> nodes);
  // A fresh tree over `entries` (sorted, distinct ids) laid out in bulk; every node new. The
  // nodes held before stay in `nodes()`, no longer live, so that their chains are freed.
  void rebuild(std::vector<DatFileEntry> entries);
  // A tree of `size` entries whose root node is at `root_offset`, read node by node through
  // `loader` as it is reached.
  void start_lazy(std::uint32_t root_offset, std::size_t size, Loader loader);
  // Reads every node not read yet (for_each needs them all).
  void load_all();

  std::size_t size() const noexcept { return size_; }
  DatFileEntry* find(std::uint32_t id);
  // Every entry in id order.
  template <class Visit>
  void for_each(Visit&& visit) {
    load_all();
    if (root_ != kNone) for_each_below(root_, visit);
  }

  // Adds `entry`, or replaces the entry with its id; returns the replaced one.
  std::optional<DatFileEntry> put(const DatFileEntry& entry);
  // Removes the entry with `id`; returns it, or nullopt when there is none.
  std::optional<DatFileEntry> remove(std::uint32_t id);

  // Gives an empty tree its root: an empty leaf, to be written (an archive without files has a
  // root node all the same, which verify can tell from a header whose root offset is lost).
  void ensure_root();
  // Marks every node on the path to a dirty node dirty and returns the dirty nodes children
  // first, so that each is written after its children have their new offsets.
  std::vector<std::size_t> dirty_nodes();
  // The old chains that the tree no longer uses once the dirty nodes are written: those of dirty
  // nodes and of nodes dropped from the tree.
  std::vector<const OldChain*> retired_chains() const;

  std::size_t root() const noexcept { return root_; }
  const std::vector<Node>& nodes() const noexcept { return nodes_; }
  std::vector<Node>& nodes() noexcept { return nodes_; }
  bool changed() const noexcept { return changed_; }

 private:
  struct Split {
    DatFileEntry middle;
    std::size_t right;
  };

  template <class Visit>
  void for_each_below(std::size_t n, Visit& visit) const {
    const Node& node = nodes_[n];
    for (std::size_t i = 0; i < node.entries.size(); ++i) {
      if (!node.leaf()) for_each_below(node.children[i], visit);
      visit(node.entries[i]);
    }
    if (!node.leaf()) for_each_below(node.children.back(), visit);
  }

  std::size_t add_node();
  void ensure(std::size_t n);
  void touch(std::size_t n);
  void drop(std::size_t n);
  std::optional<Split> insert_below(std::size_t n, const DatFileEntry& entry,
                                    std::optional<DatFileEntry>& replaced);
  Split split(std::size_t n);
  std::optional<DatFileEntry> remove_below(std::size_t n, std::uint32_t id);
  DatFileEntry remove_last(std::size_t n);
  void fix_child(std::size_t n, std::size_t i);
  bool mark_dirty_paths(std::size_t n, std::vector<std::size_t>& order);

  std::vector<Node> nodes_;
  Loader loader_;
  std::size_t root_ = kNone;
  std::size_t size_ = 0;
  bool changed_ = false;
};

}  // namespace tarnwick_dat::detail
