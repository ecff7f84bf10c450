// Fuzzes the option scanner with argument lists made from the fuzzer's bytes.
//
// The bytes are split at each NUL into arguments, so empty arguments, lone "-", "--", ":",
// long groups and very long names all arise. An argument that is the single byte 0x01
// stands for a null entry in the list. Each argument lives in a heap block of exactly its
// size, so AddressSanitizer catches any read past its end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "run/option_scanner.h"

namespace {

constexpr const char* letters = "kKtTI:i:O:o:Ss";
constexpr std::size_t most_arguments = 200;

bool inside(const char* text, const std::vector<char*>& arguments)
{
    for (char* argument : arguments)
        if (argument != nullptr && text >= argument && text <= argument + std::strlen(argument))
            return true;
    return false;
}

bool accepted_letter(int result)
{
    return result > 0 && result != ':' && std::strchr(letters, result) != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<char*> arguments;
    arguments.push_back(new char[9]);
    std::memcpy(arguments[0], "kelvarin", 9);
    std::size_t start = 0;
    for (std::size_t index = 0; index <= size && arguments.size() < most_arguments; ++index) {
        if (index < size && data[index] != 0)
            continue;
        std::size_t length = index - start;
        if (length == 1 && data[start] == 1) {
            arguments.push_back(nullptr);
        } else {
            char* argument = new char[length + 1];
            std::memcpy(argument, data + start, length);
            argument[length] = '\0';
            arguments.push_back(argument);
        }
        start = index + 1;
    }
    int count = static_cast<int>(arguments.size());
    std::vector<const char*> list(arguments.begin(), arguments.end());
    list.push_back(nullptr);

    option_scanner = option_scanner_record{};
    // Every call moves on by a character or an argument, so the scan must end within this.
    std::size_t call_limit = size + arguments.size() + 4;
    int ends_seen = 0;
    for (std::size_t call = 0; ends_seen < 3; ++call) {
        if (call > call_limit)
            __builtin_trap();
        int result = get_command_line_option(count, list.data(), letters);
        if (result != option_end && result != option_error && !accepted_letter(result))
            __builtin_trap();
        if (option_scanner.option_index < 1 || option_scanner.option_index > count)
            __builtin_trap();
        if (accepted_letter(result)) {
            const char* entry = std::strchr(letters, result);
            bool takes_argument = entry[1] == ':';
            // A separate argument is taken whatever it is, a null entry included.
            const char* argument = option_scanner.option_argument;
            if (!takes_argument && argument != nullptr)
                __builtin_trap();
            if (argument != nullptr && !inside(argument, arguments))
                __builtin_trap();
        } else if (option_scanner.option_argument != nullptr) {
            __builtin_trap();
        }
        // The argument that ended the options is the one the scan stands at, or the one just
        // passed over ("--", a bare "-").
        if (result == option_end && (option_scanner.unread_from < option_scanner.option_index - 1 ||
                                     option_scanner.unread_from > option_scanner.option_index))
            __builtin_trap();
        // The end is not final: calling on after it goes on from where the scan stands.
        if (result == option_end)
            ++ends_seen;
    }
    for (char* argument : arguments)
        delete[] argument;
    return 0;
}
