#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

int open_regular_file(const std::string& path, int flags, mode_t mode) {
    const int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st;
    const bool stated = fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        const int err = !stated ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = err;
        return -1;
    }
    // Later reads and writes of a regular file are allowed to block.
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

bool read_regular_file(const std::string& path, std::string* text, size_t max_bytes) {
    const int fd = open_regular_file(path, O_RDONLY);
    if (fd < 0) return false;
    int err = 0;
    size_t got = 0;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            got += size_t(n);
            if (got > max_bytes) {
                err = EFBIG;
                break;
            }
            text->append(buf, size_t(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    close(fd);
    if (err) errno = err;
    return err == 0;
}

namespace {

// As the kernel does: a chain this long is a loop.
constexpr int link_hops_max = 40;
// Names of our own tried beside a file before giving up: more stand there
// only when someone made them to keep us out.
constexpr int own_names_max = 100;

const char new_tag[] = "new";
const char kept_tag[] = "kept";

link_fn link_impl = link;

bool write_all(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool copy_all(int from, int to) {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(from, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (!write_all(to, buf, size_t(n))) return false;
    }
}

std::string own_name(const std::string& target, const char* tag, int n) {
    return target + "." + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(n);
}

// A new file of this process beside target, readable by its owner only;
// never one that stands there already, nor what a link there names.
int create_own_file(const std::string& target, const char* tag, std::string* name) {
    for (int n = 0; n < own_names_max; ++n) {
        *name = own_name(target, tag, n);
        const int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // The umask could have taken the owner's own access.
            fchmod(fd, 0600);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

void give_owner_fd(int fd, uid_t uid, gid_t gid) {
    struct stat st;
    if (fstat(fd, &st) != 0 || (st.st_uid == uid && st.st_gid == gid)) return;
    // Root gives both; a user may still give its own file one of its
    // groups. What the process may not give stays its own.
    const bool given = fchown(fd, uid, gid) == 0 || (st.st_gid != gid && fchown(fd, uid_t(-1), gid) == 0);
    (void)given;
}

// A copy of the regular file target beside it, as second_name makes it
// where no link can be made.
std::string copy_beside(const std::string& target) {
    const int from = open_regular_file(target, O_RDONLY);
    if (from < 0) return "";
    struct stat st;
    std::string name;
    const int to = fstat(from, &st) == 0 ? create_own_file(target, kept_tag, &name) : -1;
    if (to < 0) {
        const int err = errno;
        close(from);
        errno = err;
        return "";
    }
    bool ok = copy_all(from, to);
    if (ok) give_owner_fd(to, st.st_uid, st.st_gid);
    // The mode last: a change of owner takes set-id bits away.
    ok = ok && fchmod(to, st.st_mode & 07777) == 0 && fsync(to) == 0;
    int err = errno;
    close(from);
    if (close(to) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) return name;
    unlink(name.c_str());
    errno = err;
    return "";
}

bool process_runs(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// The process id in "TAG-PID-N" after "<base>.", or 0 when name is not one
// of the writers' names for base.
pid_t leftover_pid(const std::string& name, const std::string& base, std::string* tag) {
    if (name.compare(0, base.size() + 1, base + ".") != 0) return 0;
    const std::string rest = name.substr(base.size() + 1);
    for (const char* t : {new_tag, kept_tag}) {
        const std::string head = std::string(t) + "-";
        if (rest.compare(0, head.size(), head) != 0) continue;
        const size_t dash = rest.find('-', head.size());
        if (dash == std::string::npos || dash == head.size() || dash + 1 == rest.size()) return 0;
        const auto digits = [&](size_t from, size_t to) {
            for (size_t i = from; i < to; ++i)
                if (rest[i] < '0' || rest[i] > '9') return false;
            return true;
        };
        if (!digits(head.size(), dash) || !digits(dash + 1, rest.size()) || dash - head.size() > 9) return 0;
        *tag = t;
        return pid_t(std::stol(rest.substr(head.size(), dash - head.size())));
    }
    return 0;
}

}  // namespace

std::string link_target(const std::string& path) {
    std::string at = path;
    for (int hop = 0; hop < link_hops_max; ++hop) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        std::string to(size_t(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        const ssize_t n = readlink(at.c_str(), &to[0], to.size());
        if (n < 0 || size_t(n) >= to.size()) break;
        to.resize(size_t(n));
        if (to.empty()) break;
        if (to[0] != '/') {
            const size_t slash = at.rfind('/');
            if (slash != std::string::npos) to = at.substr(0, slash + 1) + to;
        }
        at = to;
    }
    return at;
}

bool replace_file(const std::string& path, const std::string& text) {
    const std::string target = link_target(path);
    struct stat st;
    const bool existed = stat(target.c_str(), &st) == 0;
    if (existed && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    if (!existed && errno != ENOENT) return false;
    // Beside the target, so that the rename stays on one file system.
    std::string fresh;
    const int fd = create_own_file(target, new_tag, &fresh);
    if (fd < 0) return false;
    if (existed)
        give_owner_fd(fd, st.st_uid, st.st_gid);
    else
        give_folder_owner(fresh, fd);
    bool ok = write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && std::rename(fresh.c_str(), target.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(fresh.c_str());
        errno = err;
    }
    return ok;
}

void restrict_to_owner(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const int fd = open_regular_file(path, O_RDONLY);
    if (fd < 0) return;
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077)) fchmod(fd, st.st_mode & 0700);
    close(fd);
}

std::string second_name(const std::string& path) {
    const std::string target = link_target(path);
    struct stat st;
    if (stat(target.c_str(), &st) != 0) return "";
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return "";
    }
    for (int n = 0; n < own_names_max; ++n) {
        const std::string name = own_name(target, kept_tag, n);
        if (link_impl(target.c_str(), name.c_str()) == 0) return name;
        if (errno != EEXIST) return copy_beside(target);
    }
    errno = EEXIST;
    return "";
}

void give_owner(const std::string& path, uid_t uid, gid_t gid) {
    const int fd = open_regular_file(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return;
    give_owner_fd(fd, uid, gid);
    close(fd);
}

void give_folder_owner(const std::string& path, int fd) {
    const int own = fd < 0 ? open_regular_file(path, O_RDONLY | O_NOFOLLOW) : -1;
    const int file = fd < 0 ? own : fd;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int dir = file >= 0 ? open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    struct stat st, named, of_dir;
    // The folder is its owner's to change while this runs: the owner given
    // is that of the folder that holds this very file under that name.
    if (dir >= 0 && fstat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
        fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
        named.st_ino == st.st_ino && fstat(dir, &of_dir) == 0 && of_dir.st_uid != st.st_uid)
        give_owner_fd(file, of_dir.st_uid, of_dir.st_gid);
    if (dir >= 0) close(dir);
    if (own >= 0) close(own);
}

int open_or_create(const std::string& path, int flags, mode_t mode) {
    flags &= ~(O_CREAT | O_EXCL);
    // Most often the file is there: one open.
    int fd = open(path.c_str(), flags, mode);
    if (fd >= 0 || errno != ENOENT) return fd;
    // Made here, not through a link, and so known to be this process's own.
    fd = open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
        give_folder_owner(path, fd);
        return fd;
    }
    // A link to a missing file, or a file made since the first open.
    return errno == EEXIST ? open(path.c_str(), flags | O_CREAT, mode) : -1;
}

void remove_write_leftovers(const std::string& path) {
    const std::string target = link_target(path);
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    std::vector<std::pair<std::string, std::string>> gone;  // name, tag
    while (const dirent* e = readdir(dir)) {
        std::string tag;
        const pid_t pid = leftover_pid(e->d_name, base, &tag);
        if (pid > 0 && pid != getpid() && !process_runs(pid)) gone.emplace_back(e->d_name, tag);
    }
    closedir(dir);
    for (const auto& g : gone) {
        const std::string file = folder + g.first;
        struct stat st, original;
        if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const bool original_lost = stat(target.c_str(), &original) != 0 ? errno == ENOENT
                                                                        : S_ISREG(original.st_mode) && original.st_size == 0;
        if (g.second == kept_tag && original_lost && st.st_size > 0 && std::rename(file.c_str(), target.c_str()) == 0)
            continue;
        unlink(file.c_str());
    }
}

void files_set_link(link_fn fn) { link_impl = fn ? fn : link; }
