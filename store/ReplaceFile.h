// Replacing a file's whole content so that a crash, a full disk or any other
// failure leaves either the old file or the new one, never a mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "aError.h"

// Writes data to a hidden temporary file beside path, then renames it over
// path. On failure the temporary file is removed and path is untouched. A
// symbolic link is followed: the file it points to is replaced (its temporary
// file made in that file's directory) and the link stays. The new file keeps
// the old one's mode. Temporary files of this name left by processes that no
// longer run are removed first.
// aErrNotFound when path exists but may not be written, or the temporary file
// cannot be created, aErrWrite when writing or closing fails, aErrIO when the
// rename fails; *osErrno (when given) then gets the platform's error number (0
// when the platform gave none).
aErr replaceFileContents(const std::string& path, const uint8_t* data, size_t length, int* osErrno = nullptr);
