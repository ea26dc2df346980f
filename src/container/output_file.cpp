#include "container/output_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/error.hpp"

namespace quelm {

namespace {

std::string exists_text(const std::filesystem::path& output) {
    return output.string() + ": already exists; not replaced";
}

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The descriptor that names such as /dev/fd/3 stand for, or -1. Data for
// them goes to the caller's descriptor itself, at its position.
int named_descriptor(const std::string& name) {
    if (name == "/dev/stdout") return STDOUT_FILENO;
    if (name == "/dev/stderr") return STDERR_FILENO;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t n = std::strlen(prefix);
        if (name.compare(0, n, prefix) != 0 || name.size() == n || name.size() > n + 9) continue;
        int fd = 0;
        for (size_t i = n; i < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9') return -1;
            fd = fd * 10 + (name[i] - '0');
        }
        return fd;
    }
    return -1;
}

// A directory where anyone may make entries but only their owners remove
// them, such as /tmp: links and FIFOs there may belong to someone else.
bool shared_sticky(const struct stat& dir) { return (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH); }

// What the kernel's protection of such directories allows: an entry there
// is used when it belongs to the user or to the directory's owner.
bool trusted_entry(const struct stat& entry, const struct stat& dir) {
    return !shared_sticky(dir) || entry.st_uid == geteuid() || entry.st_uid == dir.st_uid;
}

bool is_dev_null(const struct stat& st) {
    struct stat null_st {};
    return S_ISCHR(st.st_mode) && stat("/dev/null", &null_st) == 0 && S_ISCHR(null_st.st_mode) &&
           st.st_rdev == null_st.st_rdev;
}

// A hidden name for a file that becomes `base`: ".BASE.quelm-XXXXXX", or
// ".quelm-XXXXXX" where that would be too long for the directory.
std::string hidden_name(const std::string& base, bool short_form) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char noise[6] = {};
    if (getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) {
        // Unpredictability only spares retries: O_EXCL keeps the name safe.
        static std::atomic<unsigned> counter{0};
        const unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u + ++counter;
        for (size_t i = 0; i < sizeof noise; ++i) noise[i] = static_cast<unsigned char>(seed >> (i * 5));
    }
    std::string name = short_form ? std::string(".quelm-") : "." + base + ".quelm-";
    for (unsigned char c : noise) name += letters[c % (sizeof letters - 1)];
    return name;
}

// Holds a descriptor and closes it at the end of a scope.
struct ScopedFd {
    int fd = -1;
    ~ScopedFd() {
        if (fd >= 0) ::close(fd);
    }
};

// The process's file mode mask, read without changing it (umask() would,
// for a moment, for every thread): from /proc, else the usual 022.
mode_t process_umask() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    unsigned mask = 022;
    if (status) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
        std::fclose(status);
    }
    return static_cast<mode_t>(mask & 0777);
}

}  // namespace

OutputFile::OutputFile(const std::filesystem::path& path, const OutputRules& rules) : path_(path), rules_(rules) {
    try {
        const int given = named_descriptor(path.string());
        if (given >= 0) {
            fd_ = fcntl(given, F_DUPFD_CLOEXEC, 0);
            if (fd_ < 0) fail(errno);
        } else {
            open_by_name();
        }
        out_ = fdopen(fd_, "wb");
        if (!out_) fail(errno);
    } catch (...) {
        discard();
        throw;
    }
    if (rules_.note_partial) rules_.note_partial(partial_path_);
}

void OutputFile::open_by_name() {
    base_ = path_.filename().string();
    if (base_.empty() || base_ == "." || base_ == "..") {
        // Names a directory, or nothing that a file could stand in.
        struct stat st {};
        fail(stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR : ENOENT);
    }
    dir_ = ::open(directory().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) fail(errno);

    // The entry itself, not what a link points to: nothing is decided from
    // the name twice.
    ScopedFd entry{::openat(dir_, base_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    if (entry.fd < 0) {
        if (errno != ENOENT) fail(errno);
        open_temporary(false);
        return;
    }
    struct stat st {};
    if (fstat(entry.fd, &st) != 0) fail(errno);
    // A link that may not be followed is an entry like any other: replaced
    // as a whole, its target left alone. So is a link to nothing.
    ScopedFd followed;
    if (S_ISLNK(st.st_mode)) {
        struct stat dir_st {};
        if (fstat(dir_, &dir_st) != 0) fail(errno);
        struct stat target_st {};
        if (trusted_entry(st, dir_st)) followed.fd = ::openat(dir_, base_.c_str(), O_PATH | O_CLOEXEC);
        if (followed.fd >= 0 && fstat(followed.fd, &target_st) == 0) st = target_st;
    }
    const int target = followed.fd >= 0 ? followed.fd : entry.fd;
    // /dev/null itself takes any output; a link to it is an existing entry
    // like any other.
    if (!rules_.replace && !(target == entry.fd && is_dev_null(st)))
        throw Failure(FailureKind::Exists, exists_text(path_), path_);
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    if (S_ISSOCK(st.st_mode)) fail(ENXIO);
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        open_special(target, st);
    else
        open_temporary(true);
}

std::filesystem::path OutputFile::directory() const {
    return path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
    if (out_) {
        std::fclose(out_);
        out_ = nullptr;
        fd_ = -1;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Set only while a file of this run's stands under it: cleared once the
    // file is in place.
    if (!temp_name_.empty()) ::unlinkat(dir_, temp_name_.c_str(), 0);
    temp_name_.clear();
    if (dir_ >= 0) {
        ::close(dir_);
        dir_ = -1;
    }
}

void OutputFile::fail(int error) const { throw_io(path_.string(), error); }

void OutputFile::open_special(int target, const struct stat& st) {
    if (S_ISFIFO(st.st_mode)) {
        // The directory the FIFO is in, which a link may lead away from.
        struct stat dir_st {};
        char where[PATH_MAX];
        const ssize_t n = readlink(proc_fd_path(target).c_str(), where, sizeof where - 1);
        bool known = false;
        if (n > 0) {
            where[n] = '\0';
            known = stat(std::filesystem::path(where).parent_path().c_str(), &dir_st) == 0;
        }
        if (!known) known = fstat(dir_, &dir_st) == 0;
        if (!known || !trusted_entry(st, dir_st))
            throw Failure(FailureKind::Refused,
                          path_.string() + ": a FIFO of another user in a shared directory; not opened", path_);
    }
    // The object that was checked, opened again for writing through its
    // descriptor; without /proc, by name, and only if it is still the same.
    fd_ = ::open(proc_fd_path(target).c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT) {
        fd_ = ::openat(dir_, base_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        struct stat now {};
        if (fd_ >= 0 && (fstat(fd_, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
            ::close(fd_);
            fd_ = -1;
            throw Failure(FailureKind::Refused, path_.string() + ": changed while it was opened; not written", path_);
        }
    }
    if (fd_ < 0) fail(errno);
}

void OutputFile::open_temporary(bool exists) {
    if (try_unnamed()) return;
    open_named_temporary(exists);
}

bool OutputFile::try_unnamed() {
    // Linking it into place later goes through /proc (or a privilege that
    // links a descriptor directly); without either, a named file is used.
    if (!rules_.unnamed || access("/proc/self/fd", X_OK) != 0) return false;
    const int fd = ::openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    fd_ = fd;
    temporary_ = true;
    unnamed_ = true;
    return true;
}

int OutputFile::make_hidden(const std::function<int(const std::string&)>& make) {
    bool short_form = base_.size() + sizeof ".quelm-XXXXXX" > NAME_MAX;
    int error = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = hidden_name(base_, short_form);
        temp_name_ = name;
        partial_path_ = directory() / name;
        error = make(name);
        if (error == 0) return 0;
        // The name is not this run's: nothing must remove it.
        temp_name_.clear();
        partial_path_.clear();
        if (error == ENAMETOOLONG && !short_form)
            short_form = true;
        else if (error != EEXIST)
            break;
    }
    return error;
}

void OutputFile::open_named_temporary(bool exists) {
    const int error = make_hidden([this](const std::string& name) {
        fd_ = ::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return fd_ >= 0 ? 0 : errno;
    });
    if (error == 0) {
        temporary_ = true;
        return;
    }
    // Writing an existing file in place would leave it damaged if the run
    // failed: it is refused instead.
    if (exists)
        throw Failure(FailureKind::Io,
                      path_.string() + ": cannot make a temporary file beside it (" + system_message(error) +
                          "), so it is not replaced: writing it in place would damage it if the run failed",
                      path_);
    fail(error);
}

void OutputFile::commit(const struct stat* input, std::vector<std::string>& warnings) {
    if (std::fflush(out_) != 0 || std::ferror(out_)) fail(errno);
    if (temporary_) copy_metadata(fd_, input, warnings);
    // An unnamed file is linked through a descriptor that outlives the stream.
    ScopedFd keep;
    if (unnamed_) {
        keep.fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (keep.fd < 0) fail(errno);
    }
    std::FILE* closing = out_;
    out_ = nullptr;
    fd_ = -1;
    if (std::fclose(closing) != 0) fail(errno);
    if (unnamed_)
        link_into_place(keep.fd);
    else if (temporary_)
        rename_into_place(temp_name_);
    temp_name_.clear();
}

void OutputFile::link_into_place(int fd) {
    auto link_as = [&](const std::string& name) {
        if (::linkat(fd, "", dir_, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
        if (::linkat(AT_FDCWD, proc_fd_path(fd).c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
        return errno;
    };
    // A link never replaces a name: where there is no output yet, or none
    // may be replaced, that is the whole step.
    int error = link_as(base_);
    if (error == 0) return;
    if (error == EEXIST && !rules_.replace) throw Failure(FailureKind::Exists, exists_text(path_), path_);
    if (error != EEXIST) fail(error);
    // Else a hidden name first, then renamed over the output. The moment in
    // between is told, so that a signal then removes the hidden name.
    error = make_hidden([&](const std::string& name) {
        if (rules_.note_partial) rules_.note_partial(partial_path_);
        const int made = link_as(name);
        if (made != 0 && rules_.note_partial) rules_.note_partial({});
        return made;
    });
    if (error != 0) fail(error);
    rename_into_place(temp_name_);
}

void OutputFile::rename_into_place(const std::string& from) {
    if (rules_.replace) {
        if (::renameat(dir_, from.c_str(), dir_, base_.c_str()) != 0) fail(errno);
        return;
    }
    if (::renameat2(dir_, from.c_str(), dir_, base_.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST) throw Failure(FailureKind::Exists, exists_text(path_), path_);
    if (errno != EINVAL && errno != ENOSYS) fail(errno);
    // A file system without the flag: a hard link never replaces a file either.
    if (::linkat(dir_, from.c_str(), dir_, base_.c_str(), 0) != 0) {
        if (errno == EEXIST) throw Failure(FailureKind::Exists, exists_text(path_), path_);
        fail(errno);
    }
    ::unlinkat(dir_, from.c_str(), 0);
}

void OutputFile::copy_metadata(int fd, const struct stat* input, std::vector<std::string>& warnings) const {
    auto warn = [&](const char* what) {
        warnings.push_back(path_.string() + ": cannot set its " + what + " (" + system_message(errno) + ")");
    };
    // A pipe or device has no permissions worth keeping: the output gets
    // those of any new file (0666 less the umask), not the temporary file's 0600.
    if (!input || !S_ISREG(input->st_mode)) {
        if (fchmod(fd, 0666 & ~process_umask()) != 0) warn("permissions");
        return;
    }
    if (geteuid() == 0 && fchown(fd, input->st_uid, input->st_gid) != 0) warn("owner and group");
    if (fchmod(fd, input->st_mode & 0777) != 0) warn("permissions");
    const struct timespec times[2] = {input->st_atim, input->st_mtim};
    if (futimens(fd, times) != 0) warn("access and modification times");
}

}  // namespace quelm
