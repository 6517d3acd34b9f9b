#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "exports/fuse/block_cache.h"
#include "exports/fuse/mount_settings.h"
#include "exports/vfs/share_tree.h"

struct fuse_session;
struct fuse_lowlevel_ops;

// The mount's file system: the vfs tree answered to the kernel's low-level requests. libfuse's headers
// stay in the .cpp.
namespace qv::exports::fuse {

/// One node the kernel knows by number.
struct Inode
{
    std::uint64_t ino = 0;
    std::string identity;
    vfs::DavNode node;
    std::vector<std::string> components; // from the share's root
    std::uint64_t lookups = 0;
};

/// Inodes keyed by node identity (export alias, folder id, channel and message or group token), with the
/// kernel's lookup counts: a node lives from its first lookup to the forget that brings it to zero. The
/// root (1) never goes. Thread-safe.
class InodeTable final
{
public:
    InodeTable();

    /// The share's root as the tree names it (its time is the index's last change).
    void set_root(const vfs::DavNode& node);
    /// The node's inode, made on first sight, its node and path refreshed, its count raised by one.
    [[nodiscard]] Inode remember(const vfs::DavNode& node, std::vector<std::string> components);
    /// Undoes one remember that the kernel never saw.
    void unremember(std::uint64_t ino);
    [[nodiscard]] std::optional<Inode> find(std::uint64_t ino) const;
    /// Lowers the count by `count`; the inode goes at zero.
    void forget(std::uint64_t ino, std::uint64_t count);
    /// Every folder inode (root and exports included).
    [[nodiscard]] std::vector<std::uint64_t> folders() const;
    [[nodiscard]] std::size_t size() const;

    [[nodiscard]] static std::string identity_of(const vfs::DavNode& node);

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::uint64_t, Inode> m_by_ino;
    std::unordered_map<std::string, std::uint64_t> m_by_identity;
    std::uint64_t m_next = 2;
};

/// What the callbacks share: settings, the tree and its caches, the inodes and the block cache.
class FuseFs final
{
public:
    FuseFs(MountSettings settings, BlockCache::Fetch fetch);
    ~FuseFs();

    [[nodiscard]] static const fuse_lowlevel_ops& operations();

    void set_session(fuse_session* session) { m_session = session; }
    /// The index changed: every cached listing and block goes, and the kernel forgets what it keeps of
    /// every known folder.
    void index_changed();

    // For the callbacks (fuse_ops.cpp).
    [[nodiscard]] const MountSettings& settings() const { return m_settings; }
    [[nodiscard]] const vfs::TreeSettings& tree_settings() const { return m_tree_settings; }
    [[nodiscard]] vfs::ShareTree& tree() { return m_tree; }
    [[nodiscard]] InodeTable& inodes() { return m_inodes; }
    [[nodiscard]] BlockCache& blocks() { return m_blocks; }
    [[nodiscard]] std::size_t blocks_block_bytes() const;

private:
    MountSettings m_settings;
    vfs::TreeSettings m_tree_settings;
    vfs::ListingCache m_listings;
    vfs::RevisionWatch m_revisions;
    vfs::ShareTree m_tree;
    InodeTable m_inodes;
    BlockCache m_blocks;
    fuse_session* m_session = nullptr;
};

/// The block cache's options from the mount's settings.
[[nodiscard]] BlockCache::Options block_options(const MountSettings& settings);

} // namespace qv::exports::fuse
