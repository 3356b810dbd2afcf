#pragma once

namespace kelvane::common {

/// True when standard error is the stream that JOURNAL_STREAM ("DEVICE:INODE", both
/// decimal, nothing else) names: the journal, which takes a line's priority from a
/// "<N>" prefix. A child that inherited the variable but not the stream sees false.
bool stderr_is_journal();

}  // namespace kelvane::common
