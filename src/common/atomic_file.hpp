// Atomic replacement of a file's content: a reader sees the old content or the new,
// and the new content is on disk when the call returns.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kelvane::common {

/// How replace_file_atomically put the new content in place.
enum class Replacement {
  renamed,             ///< a complete new file was renamed over the old one
  rewritten_in_place,  ///< the rename was impossible (EBUSY, EXDEV): the file was rewritten
};

/// Makes `content` the content of the file at `path` without ever leaving a torn file:
/// writes a temporary file in the same directory, flushes it to disk, gives it the
/// old file's mode and owner (for a new file: 0666 less the umask, as open() gives it,
/// and the caller), renames it over the
/// old one and flushes the directory. A symbolic link at `path` is followed: its
/// target is replaced and the link stays. Throws std::system_error naming the path;
/// after a failure the old file is whole and no temporary file is left behind. A
/// target that cannot be opened for writing (permissions, a directory in the way)
/// fails before anything changes.
///
/// When the target cannot be renamed over because it is a mount point of its own (a
/// single bind-mounted file: EBUSY) or lies on another file system (EXDEV), the file
/// is rewritten in place from the complete new content and flushed; the result says
/// so. The whole new length is reserved on its file system first, so a full file
/// system (ENOSPC) fails the call with the old bytes untouched; only a crash or kill
/// in the middle of that rewrite can leave the file torn.
Replacement replace_file_atomically(const std::string& path, std::string_view content);

/// The line that a caller logs at info level when replace_file_atomically() rewrote
/// `path` in place: what could not be made atomic.
std::string rewritten_in_place_note(const std::string& path);

/// The content of a replacement, produced piece by piece: called with a function that
/// takes the next piece, it hands over the whole content in order. It may be called a
/// second time (for the rewrite in place) and must then produce the same content.
using ContentWriter = std::function<void(const std::function<void(std::string_view)>&)>;

/// replace_file_atomically() of content that is written as it is produced, so that no
/// copy of the whole of it needs to exist.
Replacement replace_file_atomically(const std::string& path, const ContentWriter& content);

}  // namespace kelvane::common
