/*
 * Turns argument words into a QlmParse: settings in `command`, or the first reason for refusal in
 * `error`. One Parser reads up to two word lists into the same result, first the defaults, then
 * the real arguments, with the flags implied by the program's name set in between, so a later
 * setting overwrites an earlier one. Short and long options end in the same setters, and the loops
 * stop once an error, help or version is recorded. Checks that involve several options wait until
 * the last word has been read. The remaining functions split the defaults into words and turn
 * parsed settings into a progress decision and a worker count.
 */
#include "app/qlm_options.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "quelm/quelm.hpp"

namespace quelm::app {

namespace {

constexpr unsigned MAX_THREADS = 4096;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A whole decimal number no larger than `limit`; nullopt otherwise.
std::optional<unsigned> whole_number(const std::string& text, unsigned limit) {
    // Without this test an empty value, as `--threads=` gives, would pass the loop untouched and
    // count as 0.
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps the product small: with a limit of 4096 the value never
        // exceeds 40969 before it is refused, so `unsigned` cannot wrap however long the text is.
        // Leading zeros pass, so "007" is 7.
        if (value > limit) return std::nullopt;
    }
    return value;
}

// A size in bytes: a whole number, with K, M, G or T (KiB, MiB, GiB, TiB)
// after it, below 2^50; nullopt otherwise.
std::optional<uint64_t> byte_size(const std::string& text) {
    constexpr uint64_t LIMIT = uint64_t{1} << 50;
    size_t digits = 0;
    uint64_t value = 0;
    for (; digits < text.size() && is_digit(text[digits]); ++digits) {
        value = value * 10 + static_cast<uint64_t>(text[digits] - '0');
        // A value that gets past here is below 2^50, so ten times it plus a digit still fits 64
        // bits on the next round.
        if (value >= LIMIT) return std::nullopt;
    }
    // At least one digit is needed and at most one character may follow: "K" and "64KB" are both
    // refused.
    if (digits == 0 || text.size() > digits + 1) return std::nullopt;
    unsigned shift = 0;
    if (text.size() == digits + 1) {
        switch (text[digits]) {
            case 'k': case 'K': shift = 10; break;
            case 'm': case 'M': shift = 20; break;
            case 'g': case 'G': shift = 30; break;
            case 't': case 'T': shift = 40; break;
            default: return std::nullopt;
        }
    }
    // Compares before shifting, so that the shift cannot lose high bits. With T the bound is 2^50
    // >> 40 = 1024: "1023T" passes and "1024T" does not. "64K" becomes 64 << 10 = 65536.
    if (value >= (LIMIT >> shift)) return std::nullopt;
    return value << shift;
}

// Serves a single run: `result_` starts from QlmCommand's initial values and is not reset, so a
// second run would inherit the first one's settings.
class Parser {
public:
    QlmParse run(const std::vector<std::string>& args, const QlmStart& start) {
        if (start.defaults) {
            const std::vector<std::string> defaults = split_defaults(*start.defaults);
            // Set only around this parse, so the limits on defaults do not touch the flags of the
            // name or the real arguments.
            from_defaults_ = true;
            parse(defaults);
            from_defaults_ = false;
            if (!result_.error.empty()) {
                // The prefix tells the user that the fault lies in the variable and not in what
                // was typed. The real arguments are then not read at all.
                result_.error = std::string(DEFAULTS_VARIABLE) + ": " + result_.error;
                return result_;
            }
        }
        // Set after the defaults, so a `-z` there does not undo the name, and before `args`, so a
        // `-z` typed by the user does.
        if (start.name == "unqlm") {
            flag('d');
        } else if (start.name == "qlmcat") {
            flag('d');
            flag('c');
        }
        parse(args);
        if (result_.error.empty() && !stopped()) check_combination();
        return result_;
    }

private:
    void parse(const std::vector<std::string>& args) {
        args_ = &args;
        bool options_end = false;
        // No step in the header, because `value` may advance `next_` too. Stopping at help or
        // version makes order matter: `-h --bogus` is accepted, `--bogus -h` is refused.
        for (next_ = 0; next_ < args.size() && result_.error.empty() && !stopped();) {
            const std::string& arg = args[next_++];
            const bool operand = options_end || arg == "-" || arg.size() < 2 || arg[0] != '-';
            // The separate value of an option does not reach this test, since `value` has consumed
            // it already: "-T 4" is fine as a default, a lone "4" is not.
            if (from_defaults_ && (operand || arg == "--"))
                return refuse("'" + arg + "' is not an option, and the variable holds options only");
            if (operand) {
                result_.command.files.push_back(arg);
            } else if (arg == "--") {
                options_end = true;
            } else if (arg[1] == '-') {
                long_option(arg);
            } else {
                short_cluster(arg);
            }
        }
    }

    // Options that make no sense on every run: -o names a file, and -h and
    // -V would stop every run.
    bool refused_as_default(const std::string& shown) {
        // Returns true when it has refused, so callers skip the setting; on the real command line
        // it does nothing.
        if (!from_defaults_) return false;
        refuse("option '" + shown + "' cannot be a default");
        return true;
    }

    QlmCommand& command() { return result_.command; }
    bool stopped() const { return result_.command.help || result_.command.version; }

    void refuse(std::string why) {
        // Keeps the first reason, which later calls cannot replace.
        if (result_.error.empty()) result_.error = std::move(why);
    }

    void set_output(const std::string& name) {
        // Sets all three fields, so the last of several `-o` and `-c` wins: after `-c -o x`,
        // `to_stdout` is false again.
        command().output_given = true;
        command().to_stdout = name == "-";
        command().output = name == "-" ? std::string() : name;
    }

    void set_model_size(const std::string& text, const std::string& shown) {
        // The limit only bounds the parsing; `model_size_in_range` decides what is accepted.
        const std::optional<unsigned> n = whole_number(text, 1000);
        if (!n || !model_size_in_range(*n)) return refuse(shown + ": the model size must be 1 to 10");
        command().model_size = static_cast<int>(*n);
    }

    void set_threads(const std::string& text, const std::string& shown) {
        const std::optional<unsigned> n = whole_number(text, MAX_THREADS);
        if (!n)
            return refuse(shown + ": the number of threads must be 0 (every core) to " +
                          std::to_string(MAX_THREADS));
        // Stored as the library counts: 4 threads become 3, and 0 becomes -1.
        command().threads = library_threads(*n);
    }

    void set_memory(const std::string& text, const std::string& shown) {
        const std::optional<uint64_t> size = byte_size(text);
        if (!size)
            return refuse(shown + ": the memory must be a number of bytes, with K, M, G or T after it for KiB to TiB");
        command().memory_budget = *size;
    }

    // Compress-only, as the model size is: restoring, testing and listing
    // take it and ignore it, so that a default of QLM_DEFAULTS does not
    // stop unqlm.
    void set_member_size(const std::string& text, const std::string& shown) {
        const std::optional<uint64_t> size = byte_size(text);
        // An explicit 0 is refused although the field's initial value is 0, so a single member is
        // chosen by leaving the option out.
        if (!size || *size == 0)
            return refuse(shown +
                          ": the member size must be a number of bytes above 0, with K, M, G or T after it for KiB to "
                          "TiB");
        command().member_size = *size;
    }

    // The value of an option that takes one: the rest of its argument, else the next argument.
    std::optional<std::string> value(const std::string& rest, const std::string& option) {
        if (!rest.empty()) return rest;
        // The next argument is taken as it is, even with a leading dash; `-o -` depends on that.
        if (next_ < args_->size()) return (*args_)[next_++];
        refuse("option '" + option + "' needs a value");
        return std::nullopt;
    }

    // Flags that need no value; false when `c` is none of them.
    bool flag(char c) {
        QlmCommand& cmd = command();
        switch (c) {
            case 'z': cmd.mode = QlmMode::Compress; return true;
            case 'd': cmd.mode = QlmMode::Restore; return true;
            case 't': cmd.mode = QlmMode::Test; return true;
            case 'l': cmd.mode = QlmMode::List; return true;
            case 'c':
                cmd.to_stdout = true;
                // Drops an earlier `-o`, so `check_combination` no longer holds its limits against
                // the command.
                cmd.output_given = false;
                cmd.output.clear();
                return true;
            case 'k': cmd.remove_input = false; return true;
            case 'f': cmd.force = true; return true;
            case 'q': --cmd.verbosity; return true;
            case 'v': ++cmd.verbosity; return true;
            case 'r': cmd.recursive = true; return true;
            case 'h':
                // Still returns true when refused: the letter is known, and the recorded error
                // ends the caller's loop.
                if (!refused_as_default("-h")) cmd.help = true;
                return true;
            case 'V':
                if (!refused_as_default("-V")) cmd.version = true;
                return true;
            default: return false;
        }
    }

    // "-dc9", "-T4", "-ofile", "-19": flags, one model size per digit run,
    // and -o, -T, -M or -B with the rest of the cluster or the next argument.
    void short_cluster(const std::string& arg) {
        // Index 0 is the dash. The error test matters after a digit run or a flag, as both
        // continue the loop.
        for (size_t i = 1; i < arg.size() && result_.error.empty() && !stopped();) {
            const char c = arg[i];
            if (is_digit(c)) {
                size_t end = i;
                while (end < arg.size() && is_digit(arg[end])) ++end;
                const std::string digits = arg.substr(i, end - i);
                // The whole run is one number, so `-19` asks for size 19, not for 1 and then 9.
                set_model_size(digits, "-" + digits);
                i = end;
            } else if (c == 'o' || c == 'T' || c == 'M' || c == 'B') {
                const std::string option = std::string("-") + c;
                // The rest of the cluster belongs to the value: in `-dT4` the 4 is a thread count,
                // not a model size, and `-ofc` names the file "fc".
                const std::optional<std::string> v = value(arg.substr(i + 1), option);
                if (!v) return;
                if (c == 'o') {
                    if (!refused_as_default("-o")) set_output(*v);
                } else if (c == 'T') {
                    set_threads(*v, option + " " + *v);
                } else if (c == 'B') {
                    set_member_size(*v, option + " " + *v);
                } else {
                    set_memory(*v, option + " " + *v);
                }
                return;
            } else if (flag(c)) {
                ++i;
            } else {
                return refuse(std::string("invalid option -- '") + c + "'");
            }
        }
    }

    void long_option(const std::string& arg) {
        // Splits at the first '=', so `--output=a=b` names the file "a=b". Without one, `substr`
        // up to npos gives the whole argument.
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        // Kept apart from `attached`, which is empty both for `--keep` and for `--keep=`; only the
        // latter is refused.
        const bool has_value = eq != std::string::npos;
        const std::string attached = has_value ? arg.substr(eq + 1) : std::string();

        struct Flag {
            const char* name;
            char letter;
        };
        static const Flag flags[] = {
            {"--compress", 'z'}, {"--decompress", 'd'}, {"--uncompress", 'd'}, {"--test", 't'},
            {"--list", 'l'},     {"--stdout", 'c'},     {"--to-stdout", 'c'},  {"--keep", 'k'},
            {"--force", 'f'},    {"--quiet", 'q'},      {"--verbose", 'v'},    {"--help", 'h'},
            {"--version", 'V'},  {"--recursive", 'r'},
        };
        for (const Flag& f : flags) {
            if (name != f.name) continue;
            if (has_value) return refuse("option '" + name + "' takes no value");
            // Asked here before `flag` does, so that the message shows the long name and not "-h"
            // or "-V".
            if ((f.letter == 'h' || f.letter == 'V') && refused_as_default(name)) return;
            flag(f.letter);
            return;
        }
        if (name == "--progress" || name == "--no-progress") {
            if (has_value) return refuse("option '" + name + "' takes no value");
            command().progress = name == "--progress" ? QlmProgress::On : QlmProgress::Off;
            return;
        }
        if (name == "--rm") {
            if (has_value) return refuse("option '--rm' takes no value");
            command().remove_input = true;
            return;
        }
        if (name == "--output" || name == "--threads" || name == "--model" || name == "--memory" ||
            name == "--member-size") {
            // An attached value is used even when empty. Passing it through `value` would make
            // `--threads=` swallow the next argument.
            std::optional<std::string> v;
            if (has_value)
                v = attached;
            else
                v = value("", name);
            if (!v) return;
            if (name == "--output") {
                if (refused_as_default(name)) return;
                if (v->empty()) return refuse("option '--output' needs a file name");
                set_output(*v);
            } else if (name == "--threads") {
                set_threads(*v, "--threads=" + *v);
            } else if (name == "--memory") {
                set_memory(*v, "--memory=" + *v);
            } else if (name == "--member-size") {
                set_member_size(*v, "--member-size=" + *v);
            } else {
                set_model_size(*v, "--model=" + *v);
            }
            return;
        }
        refuse("unrecognized option '" + arg + "'");
    }

    void check_combination() {
        // Runs after the last argument because `-o`, the mode and the files may come in any order.
        // Testing and listing are exempt, and `-r` is refused with `-o` even for one input, which
        // may be a directory.
        const QlmCommand& cmd = command();
        const bool writes = cmd.mode == QlmMode::Compress || cmd.mode == QlmMode::Restore;
        if (writes && cmd.output_given && cmd.files.size() > 1)
            refuse("-o names the output of one input, but " + std::to_string(cmd.files.size()) +
                   " inputs were given");
        else if (writes && cmd.output_given && cmd.recursive)
            refuse("-o names the output of one input, but -r may give several");
    }

    // Points at the list being parsed; the list of defaults is gone once its block in `run` ends,
    // so this is valid only until `parse` returns.
    const std::vector<std::string>* args_ = nullptr;
    bool from_defaults_ = false;  // parsing the options of QLM_DEFAULTS
    // Index of the first argument not yet consumed, shared by `parse` and `value`.
    size_t next_ = 0;
    QlmParse result_;
};

}  // namespace

QlmParse parse_qlm_command_line(const std::vector<std::string>& args, const QlmStart& start) {
    return Parser().run(args, start);
}

std::vector<std::string> split_defaults(const std::string& value) {
    std::istringstream in(value);
    std::vector<std::string> words;
    // Reading into the moved-from `word` is fine, since `>>` clears it first. Quotes have no
    // meaning here, so a value cannot contain a space; a blank string gives no words.
    for (std::string word; in >> word;) words.push_back(std::move(word));
    return words;
}

bool progress_wanted(const QlmCommand& command, bool stderr_is_terminal) {
    if (!stderr_is_terminal) return false;
    switch (command.progress) {
        case QlmProgress::On: return true;
        case QlmProgress::Off: return false;
        case QlmProgress::Auto: break;
    }
    // Auto only: one `-q` takes the initial 1 to 0 and hides the line, while `-q -v` brings it
    // back.
    return command.verbosity >= 1;
}

// The cast comes before the subtraction, so `count` must fit an int; `set_threads` passes at most
// 4096.
int library_threads(unsigned count) { return count == 0 ? -1 : static_cast<int>(count) - 1; }

}  // namespace quelm::app
