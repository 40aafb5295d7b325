// Fuzzing the text side of argument pass-through against a model of the rule:
// what is appended is a suffix of the raw command line (led by one blank where
// the rule adds it), starting where the program-name token ends, and it is
// appended whole or not at all. The buffer is a heap block of exactly its own
// size, so the sanitizer reports any write behind it. It is made once and
// reused: a fresh block of 64 KiB for every input (and copies of the prefix
// to compare with) took five times as long as the function under test.
#include <string.h>

#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "setup/argument_tail.h"

namespace {

typedef std::vector<WideChar> Units;

const WideChar BLANK = static_cast<WideChar>(' ');
const WideChar TAB = static_cast<WideChar>('\t');
const WideChar QUOTE = static_cast<WideChar>('"');

WideChar ModelFold(WideChar c) {
  const bool upper = c >= static_cast<WideChar>('A') && c <= static_cast<WideChar>('Z');
  return upper ? static_cast<WideChar>(c - 'A' + 'a') : c;
}

bool EndsWithFolded(const Units& text, const Units& suffix) {
  if (suffix.size() > text.size()) return false;
  const size_t at = text.size() - suffix.size();
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (ModelFold(text[at + i]) != ModelFold(suffix[i])) return false;
  }
  return true;
}

bool EndsWithExactly(const Units& text, const Units& suffix) {
  return suffix.size() <= text.size() &&
         Units(text.end() - static_cast<std::ptrdiff_t>(suffix.size()), text.end()) == suffix;
}

// Index where the program-name token of raw ends: behind the closing
// quotation mark of a quoted name (or at the end without one), else at the
// first blank or tab.
size_t ModelTokenEnd(const Units& raw) {
  if (!raw.empty() && raw[0] == QUOTE) {
    for (size_t i = 1; i < raw.size(); ++i) {
      if (raw[i] == QUOTE) return i + 1;
    }
    return raw.size();
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == BLANK || raw[i] == TAB) return i;
  }
  return raw.size();
}

// The program argument as the platform splits it from the token: without the
// quotation marks.
Units ModelProgramArgument(const Units& raw) {
  const size_t end = ModelTokenEnd(raw);
  if (raw.empty() || raw[0] != QUOTE) return Units(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(end));
  const size_t stop = (end > 1 && raw[end - 1] == QUOTE) ? end - 1 : end;
  return Units(raw.begin() + 1, raw.begin() + static_cast<std::ptrdiff_t>(stop));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t flags = in.Byte();
  const int32_t argc = static_cast<int8_t>(in.Byte());
  // The command line's length before the tail: mostly that of an install
  // command line (under 1,040 units), one input in four within 8,192 units of
  // the buffer's end, where a raw command line of any length the input can
  // carry fits or not. The function reads the whole prefix: lengths drawn
  // over the whole buffer made every input cost as much as the longest.
  const uint16_t length_unit = in.Unit();
  const size_t prefix_length =
      (flags & 192) == 192 ? CommandBuffer::CAPACITY - 1 - length_unit % 8192u : length_unit % 1040u;
  const Units file_name = in.Units();
  const Units raw = in.Units();
  // Mostly the program argument that the platform would split from raw, so
  // that the pass-through branch is taken; sometimes any text, or none.
  Units program = (flags & 1) ? in.Units() : ModelProgramArgument(raw);
  if (flags & 2) program.insert(program.end(), file_name.begin(), file_name.end());
  const bool no_program = (flags & 12) == 12;
  const bool no_raw = (flags & 48) == 48;

  // Filled anew with the prefix, whatever the last input left there.
  static CommandBuffer* const command = new CommandBuffer;
  static const Units filler(CommandBuffer::CAPACITY, static_cast<WideChar>('P'));
  memcpy(command->text, filler.data(), prefix_length * sizeof(WideChar));
  command->text[prefix_length] = 0;
  command->text[CommandBuffer::CAPACITY] = 0;
  std::unique_ptr<ExactUnits> name_block(Terminated(file_name));
  std::unique_ptr<ExactUnits> raw_block(Terminated(raw));
  std::unique_ptr<ExactUnits> program_block(Terminated(program));

  const bool answered = AppendArgumentTail(no_program ? nullptr : program_block->get(), argc,
                                           no_raw ? nullptr : raw_block->get(), name_block->get(), *command);

  // The model: the text to append, if any.
  bool appends = false;
  Units tail;
  if (no_raw) {
    appends = false;
  } else if (no_program || !EndsWithFolded(program, file_name)) {
    appends = true;
    tail.push_back(BLANK);
    tail.insert(tail.end(), raw.begin(), raw.end());
  } else if (argc > 1) {
    const size_t end = ModelTokenEnd(raw);
    if (end < raw.size()) {
      appends = true;
      if (raw[end] != BLANK && raw[end] != TAB) tail.push_back(BLANK);
      tail.insert(tail.end(), raw.begin() + static_cast<std::ptrdiff_t>(end), raw.end());
    }
  }
  // Whole or not at all, within the buffer's characters, and said so; the
  // prefix stays as it was.
  const bool fits = prefix_length + tail.size() <= CommandBuffer::CAPACITY - 1;
  const size_t appended = appends && fits ? tail.size() : 0;
  FUZZ_CHECK(answered == (!appends || fits));
  FUZZ_CHECK(command->text[CommandBuffer::CAPACITY] == 0);
  FUZZ_CHECK(memcmp(command->text, filler.data(), prefix_length * sizeof(WideChar)) == 0);
  FUZZ_CHECK(command->text[prefix_length + appended] == 0);
  const WideChar* got = command->text + prefix_length;
  FUZZ_CHECK(appended == 0 || memcmp(got, tail.data(), appended * sizeof(WideChar)) == 0);
  // Whatever was appended is a suffix of the raw command line, bar the one
  // blank that the rule may put in front of it.
  if (appended > 0) {
    const Units text(got, got + appended);
    const Units behind_blank(text.begin() + 1, text.end());
    FUZZ_CHECK(EndsWithExactly(raw, text) || (text[0] == BLANK && EndsWithExactly(raw, behind_blank)));
  }
  return 0;
}
