#define FUSE_USE_VERSION 35
#include "exports/fuse/fuse_ops.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/logging.h"
#include "storage/index/fs_tree.h"

namespace qv::exports::fuse {

namespace {

constexpr fuse_ino_t kRoot = FUSE_ROOT_ID;

auto logger()
{
    return qv::log::get("fuse");
}

struct OpenFile
{
    BridgeFile file;
    std::mutex mutex;
    ReadCursor cursor;
};

struct OpenDir
{
    std::shared_ptr<const vfs::DirListing> listing;
};

FuseFs& fs_of(fuse_req_t req)
{
    return *static_cast<FuseFs*>(fuse_req_userdata(req));
}

BridgeFile bridge_file(const vfs::DavNode& node)
{
    return BridgeFile{node.channel_id, node.message_id, node.name, node.parent_id, node.date, node.ext, node.size};
}

struct stat attributes(std::uint64_t ino, const vfs::DavNode& node, std::size_t block_bytes)
{
    struct stat st{};
    st.st_ino = ino;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    st.st_blksize = static_cast<blksize_t>(block_bytes);
    st.st_mtim.tv_sec = node.mtime;
    st.st_ctim = st.st_mtim;
    st.st_atim = st.st_mtim;
    if (node.is_collection()) {
        st.st_mode = S_IFDIR | 0555;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0444;
        st.st_nlink = 1;
        st.st_size = node.size;
        st.st_blocks = (node.size + 511) / 512;
    }
    return st;
}

fuse_entry_param entry_of(FuseFs& fs, const Inode& inode)
{
    fuse_entry_param entry{};
    entry.ino = inode.ino;
    entry.generation = 1;
    entry.attr = attributes(inode.ino, inode.node, fs.blocks_block_bytes());
    entry.attr_timeout = fs.settings().attr_timeout;
    entry.entry_timeout = fs.settings().entry_timeout;
    return entry;
}

/// The listing of a folder inode, read through the tree (cached while the index does not change).
int listing_of(FuseFs& fs, const Inode& inode, std::shared_ptr<const vfs::DirListing>& out)
{
    if (!inode.node.is_collection())
        return ENOTDIR;
    auto resolved = fs.tree().resolve(fs.tree_settings(), inode.components, true);
    if (!resolved.ok()) {
        logger()->warn("Lettura cartella FUSE non riuscita: {}", resolved.error().message);
        return EIO;
    }
    if (!resolved->has_value() || !(*resolved)->children)
        return ENOENT;
    out = (*resolved)->children;
    return 0;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    auto& fs = fs_of(req);
    const auto folder = fs.inodes().find(parent);
    if (!folder) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    std::shared_ptr<const vfs::DirListing> listing;
    if (const int failed = listing_of(fs, *folder, listing); failed != 0) {
        fuse_reply_err(req, failed);
        return;
    }
    const auto* child = listing->find(name);
    if (child == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    auto components = folder->components;
    components.emplace_back(child->node.name);
    const Inode inode = fs.inodes().remember(child->node, std::move(components));
    const auto entry = entry_of(fs, inode);
    if (fuse_reply_entry(req, &entry) != 0)
        fs.inodes().unremember(inode.ino);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t count)
{
    fs_of(req).inodes().forget(ino, count);
    fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, std::size_t count, fuse_forget_data* forgets)
{
    auto& fs = fs_of(req);
    for (std::size_t i = 0; i < count; ++i)
        fs.inodes().forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
{
    auto& fs = fs_of(req);
    const auto inode = fs.inodes().find(ino);
    if (!inode) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const auto st = attributes(ino, inode->node, fs.blocks_block_bytes());
    fuse_reply_attr(req, &st, fs.settings().attr_timeout);
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    auto& fs = fs_of(req);
    const auto inode = fs.inodes().find(ino);
    if (!inode) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    auto dir = std::make_unique<OpenDir>();
    if (const int failed = listing_of(fs, *inode, dir->listing); failed != 0) {
        fuse_reply_err(req, failed);
        return;
    }
    fi->fh = reinterpret_cast<std::uint64_t>(dir.get());
    if (fuse_reply_open(req, fi) == 0)
        (void)dir.release();
}

void read_dir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info* fi, bool plus)
{
    auto& fs = fs_of(req);
    const auto* dir = reinterpret_cast<OpenDir*>(fi->fh);
    const auto folder = fs.inodes().find(ino);
    if (dir == nullptr || !folder) {
        fuse_reply_err(req, EBADF);
        return;
    }
    const auto& entries = dir->listing->entries();
    std::vector<char> buffer(size);
    std::size_t used = 0;
    const auto total = static_cast<off_t>(entries.size() + 2);
    for (off_t at = offset; at < total; ++at) {
        char* out = buffer.data() + used;
        const std::size_t room = size - used;
        std::size_t wrote = 0;
        if (at < 2) {
            // "." and "..": no lookup count (inode 0 in a plus entry tells the kernel so).
            fuse_entry_param dot{};
            dot.attr.st_ino = at == 0 ? ino : kRoot;
            dot.attr.st_mode = S_IFDIR;
            const char* name = at == 0 ? "." : "..";
            wrote = plus ? fuse_add_direntry_plus(req, out, room, name, &dot, at + 1)
                         : fuse_add_direntry(req, out, room, name, &dot.attr, at + 1);
        } else {
            const auto& child = entries[static_cast<std::size_t>(at - 2)];
            if (plus) {
                auto components = folder->components;
                components.emplace_back(child.node.name);
                const Inode inode = fs.inodes().remember(child.node, std::move(components));
                const auto entry = entry_of(fs, inode);
                wrote = fuse_add_direntry_plus(req, out, room, child.node.name.c_str(), &entry, at + 1);
                if (wrote > room)
                    fs.inodes().unremember(inode.ino);
            } else {
                struct stat st{};
                st.st_mode = child.node.is_collection() ? S_IFDIR : S_IFREG;
                wrote = fuse_add_direntry(req, out, room, child.node.name.c_str(), &st, at + 1);
            }
        }
        if (wrote > room)
            break;
        used += wrote;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info* fi)
{
    read_dir(req, ino, size, offset, fi, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info* fi)
{
    read_dir(req, ino, size, offset, fi, true);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    delete reinterpret_cast<OpenDir*>(fi->fh);
    fuse_reply_err(req, 0);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    auto& fs = fs_of(req);
    const auto inode = fs.inodes().find(ino);
    if (!inode) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (inode->node.is_collection()) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0) {
        fuse_reply_err(req, EROFS);
        return;
    }
    if (!fs.settings().read_enabled) {
        fuse_reply_err(req, EACCES);
        return;
    }
    auto file = std::make_unique<OpenFile>();
    file->file = bridge_file(inode->node);
    fi->fh = reinterpret_cast<std::uint64_t>(file.get());
    fi->keep_cache = 1; // a message's bytes never change
    if (fuse_reply_open(req, fi) == 0)
        (void)file.release();
}

void op_read(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi)
{
    auto& fs = fs_of(req);
    auto* file = reinterpret_cast<OpenFile*>(fi->fh);
    if (file == nullptr) {
        fuse_reply_err(req, EBADF);
        return;
    }
    {
        const std::lock_guard lock(file->mutex);
        fs.blocks().advance(file->file, file->cursor, offset, size);
    }
    auto bytes = fs.blocks().fetch(file->file, offset, size);
    if (!bytes.ok()) {
        logger()->warn("Lettura FUSE non riuscita: {} @{}: {}", file->file.name, offset, bytes.error().message);
        fuse_reply_err(req, EIO);
        return;
    }
    fuse_reply_buf(req, bytes->data(), bytes->size());
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    delete reinterpret_cast<OpenFile*>(fi->fh);
    fuse_reply_err(req, 0);
}

void op_statfs(fuse_req_t req, fuse_ino_t)
{
    auto& fs = fs_of(req);
    struct statvfs st{};
    st.f_bsize = fs.blocks_block_bytes();
    st.f_frsize = st.f_bsize;
    st.f_namemax = vfs::kPlainNameMaxBytes;
    st.f_files = fs.inodes().size();
    st.f_flag = ST_RDONLY | ST_NOSUID | ST_NODEV;
    fuse_reply_statfs(req, &st);
}

fuse_lowlevel_ops make_operations()
{
    fuse_lowlevel_ops ops{};
    ops.lookup = op_lookup;
    ops.forget = op_forget;
    ops.forget_multi = op_forget_multi;
    ops.getattr = op_getattr;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.readdirplus = op_readdirplus;
    ops.releasedir = op_releasedir;
    ops.open = op_open;
    ops.read = op_read;
    ops.release = op_release;
    ops.statfs = op_statfs;
    return ops;
}

} // namespace

InodeTable::InodeTable()
{
    Inode root;
    root.ino = kRoot;
    root.identity = "root";
    root.node.kind = vfs::NodeKind::root;
    root.lookups = 1;
    m_by_identity.emplace(root.identity, root.ino);
    m_by_ino.emplace(root.ino, std::move(root));
}

void InodeTable::set_root(const vfs::DavNode& node)
{
    const std::lock_guard lock(m_mutex);
    m_by_ino.at(kRoot).node = node;
}

std::string InodeTable::identity_of(const vfs::DavNode& node)
{
    switch (node.kind) {
    case vfs::NodeKind::root:
        return "root";
    case vfs::NodeKind::export_root:
        return "x:" + node.name;
    case vfs::NodeKind::folder:
        return "d:" + node.folder_id;
    case vfs::NodeKind::file:
        break;
    }
    return "f:" + node.channel_id + '/' + node.message_id;
}

Inode InodeTable::remember(const vfs::DavNode& node, std::vector<std::string> components)
{
    const std::lock_guard lock(m_mutex);
    const std::string identity = identity_of(node);
    auto found = m_by_identity.find(identity);
    if (found == m_by_identity.end()) {
        Inode fresh;
        fresh.ino = m_next++;
        fresh.identity = identity;
        found = m_by_identity.emplace(identity, fresh.ino).first;
        m_by_ino.emplace(fresh.ino, std::move(fresh));
    }
    Inode& inode = m_by_ino.at(found->second);
    inode.node = node;
    inode.components = std::move(components);
    ++inode.lookups;
    return inode;
}

void InodeTable::unremember(std::uint64_t ino)
{
    forget(ino, 1);
}

std::optional<Inode> InodeTable::find(std::uint64_t ino) const
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_by_ino.find(ino);
    if (it == m_by_ino.end())
        return std::nullopt;
    return it->second;
}

void InodeTable::forget(std::uint64_t ino, std::uint64_t count)
{
    if (ino == kRoot)
        return;
    const std::lock_guard lock(m_mutex);
    const auto it = m_by_ino.find(ino);
    if (it == m_by_ino.end())
        return;
    it->second.lookups = it->second.lookups > count ? it->second.lookups - count : 0;
    if (it->second.lookups == 0) {
        m_by_identity.erase(it->second.identity);
        m_by_ino.erase(it);
    }
}

std::vector<std::uint64_t> InodeTable::folders() const
{
    const std::lock_guard lock(m_mutex);
    std::vector<std::uint64_t> out;
    for (const auto& [ino, inode] : m_by_ino)
        if (inode.node.is_collection())
            out.push_back(ino);
    return out;
}

std::size_t InodeTable::size() const
{
    const std::lock_guard lock(m_mutex);
    return m_by_ino.size();
}

BlockCache::Options block_options(const MountSettings& s)
{
    BlockCache::Options options;
    options.block_bytes = static_cast<std::size_t>(s.prefetch_bytes);
    options.cache_bytes = static_cast<std::size_t>(std::max<std::int64_t>(0, s.prefetch_cache_bytes));
    options.max_fetches = static_cast<std::size_t>(s.read_max_concurrency);
    options.queue_timeout = std::chrono::seconds(s.read_queue_timeout_seconds);
    options.read_ahead = s.prefetch_enabled && s.read_ahead_ranges > 0;
    options.read_ahead_blocks = static_cast<std::size_t>(std::max<std::int64_t>(0, s.read_ahead_ranges));
    options.read_ahead_threads = static_cast<std::size_t>(s.prefetch_concurrency);
    options.read_ahead_queue = static_cast<std::size_t>(s.prefetch_queue_limit);
    return options;
}

FuseFs::FuseFs(MountSettings settings, BlockCache::Fetch fetch)
    : m_settings(std::move(settings))
    , m_tree_settings{m_settings.db_path,
                      vfs::name_profile(m_settings.safe_names, m_settings.safe_name_max_bytes),
                      m_settings.exports,
                      vfs::CacheRules{}}
    , m_revisions(std::chrono::milliseconds(
          static_cast<std::int64_t>(std::llround(std::max(0.1, m_settings.revision_interval) * 1000.0))))
    , m_tree(m_listings, m_revisions)
    , m_blocks(block_options(m_settings), std::move(fetch))
{
    if (const auto revision = storage::index::read_fs_revision(m_settings.db_path); revision.ok())
        m_inodes.set_root(vfs::root_node(*revision));
}

FuseFs::~FuseFs() = default;

const fuse_lowlevel_ops& FuseFs::operations()
{
    static const fuse_lowlevel_ops kOperations = make_operations();
    return kOperations;
}

std::size_t FuseFs::blocks_block_bytes() const
{
    return static_cast<std::size_t>(m_settings.prefetch_bytes);
}

void FuseFs::index_changed()
{
    m_listings.clear();
    m_revisions.forget();
    m_blocks.clear();
    if (m_session == nullptr)
        return;
    for (const auto ino : m_inodes.folders()) {
        const int failed = fuse_lowlevel_notify_inval_inode(m_session, ino, 0, 0);
        if (failed != 0 && failed != -ENOENT)
            logger()->debug("Invalidazione inode {} non riuscita: {}", ino, std::strerror(-failed));
    }
}

} // namespace qv::exports::fuse
