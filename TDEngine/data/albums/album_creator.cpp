/*
 * Collects groups of images in an in-memory tree of nodes and writes it to the album tables in one
 * later pass. The constructor reads which images the album type already holds, build_tree sorts
 * incoming images against those sets and hangs them on nodes, and create_albums gives nodes their
 * album ids before it files the images. The sets are read once, so they describe the albums as
 * they were at construction.
 */
#include "TDEngine/data/albums/album_creator.hpp"

#include <stdexcept>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"

namespace Data::Lib {
namespace {

// Looks at the whole subtree: a group without images of its own still gets an album when a group
// below it has some, while a path E > F with no images yields none.
bool holds_images(const AlbumCreator::node& n) {
  if (!n.images.empty()) return true;
  for (const auto& [name, child] : n.children)
    if (holds_images(child)) return true;
  return false;
}

}  // namespace

void AlbumCreator::node::mark_nodes(std::multimap<ImageId, std::optional<AlbumId>>& out) const {
  for (const ImageId image : images) out.emplace(image, album_id);
  for (const auto& [name, child] : children) child.mark_nodes(out);
}

AlbumCreator::AlbumCreator(dba::unique_transaction& tr, const Albums::album_root& type_root,
                           std::optional<AlbumId> dest)
    : type_root_(&type_root), dest_(dest), albums_(tr.db()), album_images_(tr.db()) {
  top_.album_id = dest;
  if (!exclusive()) return;
  AlbumsImages& ai = album_images_;
  Albums of_type(tr.db());
  // Without a destination there is no line to compare with. Images in any album of the type count
  // as present and are dropped silently; the other two sets stay empty, so nothing is refused or
  // unplaced.
  if (!dest) {
    present_images_ = dba::select_distinct_ids(
        ai.imageid,
        dba::in_subquery(
            ai.albumid,
            dba::select_set(of_type.albumid).sql(of_type.album_type == type_root.type)));
    return;
  }
  const std::set<AlbumId> above = *albums_.get_ancestors(*dest);
  ancestor_images_ = dba::select_distinct_ids(ai.imageid, dba::in_values(ai.albumid, above));
  std::set<AlbumId> line = *albums_.get_descendants(*dest);
  line.insert(*dest);
  present_images_ = dba::select_distinct_ids(ai.imageid, dba::in_values(ai.albumid, line));
  // The ancestors join the line only after present_images_ is read; added sooner, their images
  // would count as present and not move down.
  line.insert(above.begin(), above.end());
  other_type_images_ = dba::select_distinct_ids(
      ai.imageid,
      dba::in_subquery(ai.albumid, dba::select_set(of_type.albumid)
                                       .sql(of_type.album_type == type_root.type &&
                                            dba::not_in_values(of_type.albumid, line))));
}

AlbumCreator::node* AlbumCreator::find_or_create_node(const std::vector<std::string>& path) {
  node* current = nullptr;
  for (const std::string& name : path) {
    auto& children = current ? current->children : top_.children;
    auto [at, fresh] = children.try_emplace(name);
    if (fresh) {
      at->second.name = name;
      // First-level nodes keep an empty parent, which build_tree uses to tell them from deeper
      // ones. The pointers stay valid because std::map does not move its elements on insertion.
      if (current) at->second.parent = current;
    }
    current = &at->second;
  }
  return current;
}

std::vector<std::string> AlbumCreator::path_of(const node* n) {
  std::vector<std::string> path;
  for (; n != nullptr; n = n->parent.value_or(nullptr)) path.insert(path.begin(), n->name);
  return path;
}

std::set<ImageId> AlbumCreator::build_tree(const std::vector<std::string>& path,
                                           const std::set<ImageId>& images) {
  node* const at = find_or_create_node(path);
  std::set<ImageId> refused;
  if (!exclusive()) {
    images_of(at).insert(images.begin(), images.end());
    return refused;
  }
  std::vector<ImageId> candidates;
  for (const ImageId image : images) {
    if (other_type_images_.contains(image))
      refused.insert(image);
    else if (!present_images_.contains(image))
      candidates.push_back(image);
  }
  for (const ImageId image : candidates) {
    const auto found = placed_.find(image);
    if (found == placed_.end()) {
      placed_.emplace(image, at);
      if (ancestor_images_.contains(image)) images_to_unplace_.insert(image);
      images_of(at).insert(image);
      continue;
    }
    node* const was = found->second;
    if (was == nullptr || !was->parent) continue;  // the top or the first level keeps it
    was->images.erase(image);
    // The new place is the longest common prefix of both paths. An image at A > X given again at A
    // > Y gets k = 1 and moves to A; given at B it gets k = 0, and the null node stands for the
    // top.
    std::vector<std::string> common = path_of(was);
    std::size_t k = 0;
    while (k < common.size() && k < path.size() && common[k] == path[k]) ++k;
    common.resize(k);
    node* const shared = find_or_create_node(common);
    found->second = shared;
    images_of(shared).insert(image);
  }
  return refused;
}

void AlbumCreator::create_node_albums(undo_state::record& undo, int policy, const std::string& name,
                                      node& n, std::optional<AlbumId> parent) {
  if (!holds_images(n)) return;
  if (!type_root_->hierarchy && parent)
    throw std::logic_error("cannot create sub album in non-hierarchy");
  const std::set<AlbumId> existing = dba::select_distinct_ids(
      albums_.albumid,
      albums_.album_type == type_root_->type && albums_.album_name == name &&
          (parent ? albums_.album_parentid == *parent : dba::is_null(albums_.album_parentid)));
  if (!existing.empty()) {
    // Only a positive policy merges; a negative one is no permission to reuse.
    if (policy < 1) throw std::runtime_error("album exists");
    n.album_id = *existing.begin();
  } else {
    albums_.album_type.set(type_root_->type);
    albums_.album_name.set(name);
    if (parent)
      albums_.album_parentid.set(*parent);
    else
      albums_.album_parentid.set_null();
    albums_.insert(&albums_.albumid);
    n.album_id = albums_.albumid.get();
    // Only an inserted album is recorded for undo; a reused one existed before and must survive
    // it.
    albums_.undo_album_rows(*n.album_id, undo);
  }
  for (auto& [child_name, child] : n.children)
    create_node_albums(undo, policy, child_name, child, n.album_id);
}

void AlbumCreator::add_node_images(undo_state::record& undo, node& n) {
  if (!n.images.empty()) {
    // Holds because a node with images passes holds_images, as do the nodes above it, so
    // create_node_albums has reached it and set the id.
    TD_ASSERT(n.album_id);
    album_images_.append_images(undo, *n.album_id, n.images);
  }
  for (auto& [name, child] : n.children) add_node_images(undo, child);
}

void AlbumCreator::create_albums(undo_state::record& undo, int policy) {
  TD_LOG(applog::DEBUG) << "AlbumCreator::create_albums: start";
  for (auto& [name, child] : top_.children) create_node_albums(undo, policy, name, child, dest_);
  // All albums are settled by now, so a name conflict throws before any image moves. The removal
  // goes by type, not by album, so it must precede the appends or it could strip images from their
  // new albums.
  if (!images_to_unplace_.empty())
    album_images_.remove_from_type(undo, type_root_->type, images_to_unplace_);
  for (auto& [name, child] : top_.children) add_node_images(undo, child);
  if (!top_.images.empty()) {
    if (dest_)
      album_images_.append_images(undo, *dest_, top_.images);
    else
      TD_LOG(applog::INFO) << "AlbumCreator::create_albums: not adding " << top_.images.size()
                           << " images to root of " << type_root_->type;
  }
  TD_LOG(applog::DEBUG) << "AlbumCreator::create_albums: done";
}

}  // namespace Data::Lib
