#pragma once
// A file the program appends to (a transcript, the trace) may be named by a
// path through a sticky, world-writable folder such as /tmp. A symbolic
// link there that belongs neither to us nor to the folder's owner was put
// there by someone else to make us (root, perhaps) write where they cannot:
// such a link is not followed, as the kernel refuses it where
// fs.protected_symlinks is on. Our own links, and links elsewhere, are.
//
// Header only, without the heap or exceptions, so the component's trace
// and the program share it.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace links {

inline constexpr const char* PlantedLinkText =
    "a symbolic link that another user put in a folder anyone may write to; not followed";

enum class EWalk {
  Resolved,  // no link refused: Path holds the path with every link followed
  Planted,   // a link another user planted is on the way
  Unknown,   // the walk could not finish (a part missing, too long, a loop): open the name as given
};

struct TWalk {
  EWalk Result = EWalk::Unknown;
  char Path[PATH_MAX];
};

namespace detail {

// Appends "/" and Part (Length bytes) to Path, which holds Used bytes.
inline bool Join(char* Path, std::size_t& Used, const char* Part, std::size_t Length) noexcept {
  const bool root = Used == 1 && Path[0] == '/';
  const std::size_t need = Used + (root ? 0 : 1) + Length;
  if (need >= PATH_MAX) return false;
  if (!root) Path[Used++] = '/';
  std::memcpy(Path + Used, Part, Length);
  Used += Length;
  Path[Used] = 0;
  return true;
}

inline void DropLast(char* Path, std::size_t& Used) noexcept {
  while (Used > 1 && Path[Used - 1] != '/') --Used;
  if (Used > 1) --Used;  // the slash, unless it is the root's
  Path[Used] = 0;
}

// Following a link that Link describes, found in Folder, is what the kernel
// refuses when protected_symlinks is on.
inline bool Refused(const struct stat& Link, const struct stat& Folder) noexcept {
  const bool sticky = (Folder.st_mode & S_ISVTX) && (Folder.st_mode & S_IWOTH);
  return sticky && Link.st_uid != ::geteuid() && Link.st_uid != Folder.st_uid;
}

}  // namespace detail

// Walks Name part by part as the kernel would, following every link.
inline void WalkPath(const char* Name, TWalk& Walk) noexcept {
  Walk.Result = EWalk::Unknown;
  char* resolved = Walk.Path;
  std::size_t used = 0;
  if (Name[0] == '/') {
    resolved[used++] = '/';
    resolved[used] = 0;
  } else {
    if (!::getcwd(resolved, PATH_MAX)) return;
    used = std::strlen(resolved);
  }
  // What is still to walk, at the end of a buffer so a link's target can be
  // put in front of it.
  char rest[2 * PATH_MAX];
  std::size_t length = std::strlen(Name);
  if (length >= sizeof rest) return;
  char* next = rest + sizeof rest - length - 1;
  std::memcpy(next, Name, length + 1);
  for (int links = 0;;) {
    while (*next == '/') ++next;
    if (!*next) break;
    const char* end = std::strchr(next, '/');
    const std::size_t part = end ? static_cast<std::size_t>(end - next) : std::strlen(next);
    const char* partStart = next;
    next += part;
    if (part == 1 && partStart[0] == '.') continue;
    if (part == 2 && partStart[0] == '.' && partStart[1] == '.') {
      detail::DropLast(resolved, used);
      continue;
    }
    const std::size_t folderUsed = used;
    if (!detail::Join(resolved, used, partStart, part)) return;
    struct stat link {};
    if (::lstat(resolved, &link) != 0) {
      // Missing: the last part is the file to be made; anything else fails at the open.
      if (*next) return;
      break;
    }
    if (!S_ISLNK(link.st_mode)) continue;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(resolved, target, sizeof target - 1);
    // Back to the folder the link is in.
    used = folderUsed;
    resolved[used] = 0;
    struct stat folder {};
    if (n <= 0 || ++links > 40 || ::stat(resolved, &folder) != 0) return;
    if (detail::Refused(link, folder)) {
      Walk.Result = EWalk::Planted;
      return;
    }
    target[n] = 0;
    const std::size_t left = std::strlen(next);
    if (static_cast<std::size_t>(n) + 1 + left >= sizeof rest) return;
    char* front = rest + sizeof rest - left - 1;
    std::memmove(front, next, left + 1);
    front -= 1;
    *front = '/';
    front -= n;
    std::memcpy(front, target, static_cast<std::size_t>(n));
    next = front;
    if (target[0] == '/') {
      used = 1;
      resolved[0] = '/';
      resolved[1] = 0;
    }
  }
  Walk.Result = EWalk::Resolved;
}

// open(2) of Name, unless a planted link is on the way: then -1 with
// errno EACCES, as the kernel says it, and Planted set. Where the walk
// found every link, the path it reached is opened without following a
// link at its end, so a link put there since is not followed either.
inline int OpenUnlessPlanted(const char* Name, int Flags, mode_t Mode, bool& Planted) noexcept {
  Planted = false;
  TWalk walk;
  WalkPath(Name, walk);
  if (walk.Result == EWalk::Planted) {
    Planted = true;
    errno = EACCES;
    return -1;
  }
  const bool resolved = walk.Result == EWalk::Resolved;
  int fd;
  do fd = ::open(resolved ? walk.Path : Name, Flags | (resolved ? O_NOFOLLOW : 0), Mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace links
