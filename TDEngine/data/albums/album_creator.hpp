// Data::Lib::AlbumCreator: turns a hierarchy of named groups of images (paths of names, top
// first, each with its images) into albums of one album type below an optional destination
// album, reusing or refusing albums of the same name as the caller's conflict policy says.
//
// For an exclusive type (an image in at most one album of the type) it keeps that rule:
// images in an album of the type outside the destination's line are refused, images already
// at or below the destination are left alone, images in an album above the destination move
// down into the new albums, and an image given at several paths goes to the deepest album that
// holds all of them.
//
// Use: construct, build_tree once per path, create_albums once, then mark_nodes if needed.
// Every change is recorded in the caller's undo record.
//
// Thread-safety: one object per call, on the caller's thread, inside the caller's UNIQUE
// transaction on the library database.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "dba/transaction.hpp"

namespace Data::Lib {

class AlbumCreator {
 public:
  struct node {
    std::string name;             // the path component (empty for the top node)
    std::optional<node*> parent;  // empty for the top node and the first level
    std::map<std::string, node> children;
    std::set<ImageId> images;
    std::optional<AlbumId> album_id;

    // Adds (image, album_id) for every image of this node's subtree.
    void mark_nodes(std::multimap<ImageId, std::optional<AlbumId>>& out) const;
  };

  AlbumCreator(dba::unique_transaction& tr, const Albums::album_root& type_root,
               std::optional<AlbumId> dest);
  AlbumCreator(const AlbumCreator&) = delete;
  AlbumCreator& operator=(const AlbumCreator&) = delete;

  // Adds the images at `path` (empty: the top node); returns the images refused (only for an
  // exclusive type).
  std::set<ImageId> build_tree(const std::vector<std::string>& path,
                               const std::set<ImageId>& images);
  // Creates or reuses the albums and puts the images into them.  policy 1 or more reuses an
  // album of the same name (the smallest id); below 1: std::runtime_error "album exists".
  // std::logic_error "cannot create sub album in non-hierarchy" for a flat type.
  void create_albums(undo_state::record& undo, int policy);

  const node& top() const { return top_; }

 private:
  bool exclusive() const { return !type_root_->multi_membership; }
  node* find_or_create_node(const std::vector<std::string>& path);
  std::set<ImageId>& images_of(node* n) { return n ? n->images : top_.images; }
  static std::vector<std::string> path_of(const node* n);
  void create_node_albums(undo_state::record& undo, int policy, const std::string& name, node& n,
                          std::optional<AlbumId> parent);
  void add_node_images(undo_state::record& undo, node& n);

  const Albums::album_root* type_root_;
  std::optional<AlbumId> dest_;
  Albums albums_;
  AlbumsImages album_images_;
  node top_;
  std::set<ImageId> other_type_images_;
  std::set<ImageId> present_images_;
  std::set<ImageId> ancestor_images_;
  std::set<ImageId> images_to_unplace_;
  std::map<ImageId, node*> placed_;  // null: the top node
};

}  // namespace Data::Lib
