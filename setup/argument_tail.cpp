#include "setup/argument_tail.h"

namespace {

bool IsBlankOrTab(WideChar c) { return c == L' ' || c == L'\t'; }

// Where the program-name token of a raw command line ends, by the platform's
// splitting rule: a name that opens with a quotation mark ends behind the
// closing one; an unquoted name ends at the first blank or tab.
const WideChar* EndOfProgramToken(const WideChar* raw) {
  const WideChar* p = raw;
  if (*p == L'"') {
    ++p;
    while (*p != 0 && *p != L'"') ++p;
    return *p == L'"' ? p + 1 : p;
  }
  while (*p != 0 && !IsBlankOrTab(*p)) ++p;
  return p;
}

}  // namespace

bool AppendArgumentTail(const WideChar* program_argument, int32_t argc, const WideChar* raw, const WideChar* file_name,
                        CommandBuffer& command) {
  if (raw == nullptr) return true;
  if (!EndsWithIgnoreCase(program_argument, file_name)) {
    // The program was named in a form we cannot find again (without its
    // extension, say): hand on the whole raw command line.
    if (command.Length() + 1 + BoundedLength(raw, CommandBuffer::CAPACITY) >= CommandBuffer::CAPACITY) return false;
    return command.Append(L" ") && command.Append(raw);
  }
  if (argc <= 1) return true;
  // Everything behind the program-name token, with its quoting and spacing.
  // Searching for the file name and the next blank instead would cut a name
  // that holds a blank, or that occurs earlier in the path, and hand on a
  // stray piece of the path with an unbalanced quotation mark.
  const WideChar* rest = EndOfProgramToken(raw);
  if (*rest == 0) return true;
  if (IsBlankOrTab(*rest)) return command.Append(rest);
  // A closing quotation mark directly followed by an argument.
  if (command.Length() + 1 + BoundedLength(rest, CommandBuffer::CAPACITY) >= CommandBuffer::CAPACITY) return false;
  return command.Append(L" ") && command.Append(rest);
}
