// The qlm command line as parsed, without running anything: clusters of short
// options, digit runs as one model size, values attached or separate, and
// the command lines that are refused.
#include "app/qlm_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quelm::app::parse_qlm_command_line;
using quelm::app::QlmCommand;
using quelm::app::QlmMode;
using quelm::app::QlmParse;
using quelm::app::QlmProgress;
using quelm::app::QlmStart;
using Args = std::vector<std::string>;

// Wraps the parser for command lines that must parse. The check on the error does not end the
// test, so after a refusal the half-meaningful command is still returned and the caller's own
// checks run on it. Use it where an empty error is expected; tests of refusals call the parser
// themselves.
QlmCommand accepted(const Args& args) {
    const QlmParse p = parse_qlm_command_line(args);
    EXPECT_EQ(p.error, "");
    return p.command;
}

// An empty argument list parses without error, so these are the values that every other table here
// takes for granted in the fields it does not set.
TEST(QlmOptions, Defaults) {
    const QlmCommand c = accepted({});
    EXPECT_EQ(c.mode, QlmMode::Compress);
    EXPECT_EQ(c.model_size, 5);
    // The same -1 comes from an explicit -T0, so the two cannot be told apart after parsing.
    EXPECT_EQ(c.threads, -1);
    // Zero stands for no member size given. -B0 is refused, so a user cannot ask for this value
    // outright.
    EXPECT_EQ(c.member_size, 0u);
    EXPECT_FALSE(c.to_stdout);
    EXPECT_FALSE(c.output_given);
    EXPECT_FALSE(c.force);
    EXPECT_FALSE(c.remove_input);
    // Verbosity is a counter that starts at 1: -q takes one off and -v adds one.
    EXPECT_EQ(c.verbosity, 1);
    EXPECT_EQ(c.progress, QlmProgress::Auto);
    EXPECT_FALSE(c.recursive);
    EXPECT_TRUE(c.files.empty());
}

TEST(QlmOptions, ModesAndFlags) {
    struct Case {
        Args args;
        QlmMode mode;
        // The rows below are brace-initialized, so their three flags must stay in this order:
        // standard output, force, remove input.
        bool to_stdout, force, remove_input;
        int verbosity;
    };
    // Later options override earlier ones, also within one cluster: -dz ends as Compress, and --rm
    // with -k depends on which comes last. Verbosity adds up instead: -vv goes 1, 2, 3, while the
    // q and v in -dcfqv go 1, 0, 1. Giving -f twice does no more than giving it once.
    const std::vector<Case> cases = {
        {{"-d"}, QlmMode::Restore, false, false, false, 1},
        {{"--decompress"}, QlmMode::Restore, false, false, false, 1},
        {{"--uncompress"}, QlmMode::Restore, false, false, false, 1},
        {{"-dz"}, QlmMode::Compress, false, false, false, 1},
        {{"--compress"}, QlmMode::Compress, false, false, false, 1},
        {{"-t"}, QlmMode::Test, false, false, false, 1},
        {{"--test"}, QlmMode::Test, false, false, false, 1},
        {{"-l"}, QlmMode::List, false, false, false, 1},
        {{"--list"}, QlmMode::List, false, false, false, 1},
        {{"-dc"}, QlmMode::Restore, true, false, false, 1},
        {{"--stdout"}, QlmMode::Compress, true, false, false, 1},
        {{"--to-stdout"}, QlmMode::Compress, true, false, false, 1},
        {{"-f", "--force"}, QlmMode::Compress, false, true, false, 1},
        {{"--rm"}, QlmMode::Compress, false, false, true, 1},
        {{"--rm", "-k"}, QlmMode::Compress, false, false, false, 1},
        {{"-k", "--rm"}, QlmMode::Compress, false, false, true, 1},
        {{"--keep"}, QlmMode::Compress, false, false, false, 1},
        {{"-q"}, QlmMode::Compress, false, false, false, 0},
        {{"--quiet"}, QlmMode::Compress, false, false, false, 0},
        {{"-vv"}, QlmMode::Compress, false, false, false, 3},
        {{"--verbose", "-q"}, QlmMode::Compress, false, false, false, 1},
        {{"-dcfqv"}, QlmMode::Restore, true, true, false, 1},
    };
    for (const Case& c : cases) {
        // The trace names the first argument alone, so a failure under "--rm" may belong to the
        // row with -k after it. It also means that each row needs at least one argument.
        SCOPED_TRACE(c.args[0]);
        const QlmCommand cmd = accepted(c.args);
        EXPECT_EQ(cmd.mode, c.mode);
        EXPECT_EQ(cmd.to_stdout, c.to_stdout);
        EXPECT_EQ(cmd.force, c.force);
        EXPECT_EQ(cmd.remove_input, c.remove_input);
        EXPECT_EQ(cmd.verbosity, c.verbosity);
    }
}

// Adjacent digits are one number wherever they stand in a cluster; the last one given counts.
TEST(QlmOptions, ModelSizes) {
    struct Case {
        Args args;
        int model_size;
    };
    // Digits join only when they touch. "-10" is ten, not 1 and then a refused 0, but "-2k4" sets
    // 2 and then 4 because k stands between, and "-1" "-7" are two arguments that end at 7, not
    // 17. "-010" is read as decimal, so its leading zero changes nothing.
    const std::vector<Case> cases = {
        {{"-1"}, 1},          {{"-10"}, 10},         {{"-9"}, 9},          {{"-kf9"}, 9},
        {{"-9kf"}, 9},        {{"-d3c"}, 3},         {{"-1", "-7"}, 7},    {{"-2k4"}, 4},
        {{"--model=8"}, 8},   {{"--model", "6"}, 6}, {{"-010"}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(accepted(c.args).model_size, c.model_size);
    }
}

TEST(QlmOptions, Threads) {
    struct Case {
        Args args;
        int threads;
    };
    // The field holds one less than the number given: -T8 gives 7, -T1 gives 0. By the same rule
    // -T0, which the parser's own message explains as every core, gives -1. Code that reads the
    // field must not take it for the number typed.
    const std::vector<Case> cases = {
        {{"-T0"}, -1},          {{"-T", "0"}, -1},  {{"-T1"}, 0},     {{"-T2"}, 1},
        {{"-T", "8"}, 7},       {{"--threads=1"}, 0}, {{"--threads", "3"}, 2}, {{"-dT4"}, 3},
        {{"-T3", "-T1"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(accepted(c.args).threads, c.threads);
    }
}

TEST(QlmOptions, OutputAndFiles) {
    // The value of -o is used up with the option, so "out.qlm" must not turn up among the files.
    QlmCommand c = accepted({"-o", "out.qlm", "in"});
    EXPECT_TRUE(c.output_given);
    EXPECT_FALSE(c.to_stdout);
    EXPECT_EQ(c.output, "out.qlm");
    EXPECT_EQ(c.files, Args{"in"});

    // Four spellings of one option: the rest of the argument as the value, the next argument after
    // a cluster that ends in o, and the long form with "=" or with a separate word.
    EXPECT_EQ(accepted({"-oout", "in"}).output, "out");
    EXPECT_EQ(accepted({"-do", "out", "in.qlm"}).output, "out");
    EXPECT_EQ(accepted({"--output=x", "in"}).output, "x");
    EXPECT_EQ(accepted({"--output", "x", "in"}).output, "x");

    // "-o -" sets both flags, whereas -c leaves output_given false. That difference is what lets
    // "-o -" fall under the one-input rule of -o.
    c = accepted({"-o", "-", "in"});
    EXPECT_TRUE(c.output_given);
    EXPECT_TRUE(c.to_stdout);
    // -c and -o: the later one counts.
    c = accepted({"-o", "x", "-c", "in"});
    EXPECT_TRUE(c.to_stdout);
    // A later -c takes back the earlier -o entirely, flag included; otherwise the command would
    // name two destinations.
    EXPECT_FALSE(c.output_given);
    c = accepted({"-c", "-o", "x", "in"});
    EXPECT_FALSE(c.to_stdout);
    EXPECT_EQ(c.output, "x");

    // "-" is standard input; after "--" everything is a file, also "-d".
    EXPECT_EQ(accepted({"a", "-", "b"}).files, (Args{"a", "-", "b"}));
    c = accepted({"-d", "--", "-d", "--", "-9"});
    // Only the first -d is an option. The second one, the second "--" and "-9" all come after the
    // first "--", so the model size stays at its default of 5.
    EXPECT_EQ(c.mode, QlmMode::Restore);
    EXPECT_EQ(c.model_size, 5);
    EXPECT_EQ(c.files, (Args{"-d", "--", "-9"}));
    // Options may follow the files.
    c = accepted({"a", "-d", "b", "-1"});
    // The files keep their order, with the options between them taken out.
    EXPECT_EQ(c.files, (Args{"a", "b"}));
    EXPECT_EQ(c.mode, QlmMode::Restore);
    EXPECT_EQ(c.model_size, 1);
    // Listing and testing write nothing, so -o does not limit their inputs.
    EXPECT_EQ(accepted({"-t", "-o", "x", "a", "b"}).files.size(), 2u);
}

// --help and --version end the parsing: what follows is not looked at.
TEST(QlmOptions, HelpAndVersionStopTheParsing) {
    // "--bogus" alone would be refused, so the empty error that accepted() checks for is the proof
    // that parsing stopped at -h.
    EXPECT_TRUE(accepted({"-h", "--bogus"}).help);
    EXPECT_TRUE(accepted({"--help"}).help);
    // Likewise -19 is out of range for a model size and would be an error if it were reached.
    EXPECT_TRUE(accepted({"-V", "-19"}).version);
    EXPECT_TRUE(accepted({"--version"}).version);
    // Help is also recognized inside a cluster, after other letters.
    EXPECT_TRUE(accepted({"-kh"}).help);
}

TEST(QlmOptions, MemoryBudgets) {
    struct Case {
        Args args;
        uint64_t budget;
    };
    // Suffixes are powers of 1024 and may be in either case. Zero is allowed and equals giving no
    // budget, unlike -B, which refuses it. 1023T is the largest value here, as 1024T is refused
    // further down. The shifted operands are written as uint64_t because a shift such as 2 << 30
    // does not fit in a 32-bit int.
    const std::vector<Case> cases = {
        {{"-d"}, 0},
        {{"-M0"}, 0},
        {{"-M", "12345"}, 12345},
        {{"-M1k"}, 1024},
        {{"--memory=500M"}, uint64_t{500} << 20},
        {{"--memory", "2G"}, uint64_t{2} << 30},
        {{"-dM3t"}, uint64_t{3} << 40},
        {{"-M", "1023T"}, uint64_t{1023} << 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(accepted(c.args).memory_budget, c.budget);
    }
}

// -B takes sizes as -M does; the rounding to whole chunks is the library's.
// Restoring, testing and listing take it and ignore it, as the model size.
TEST(QlmOptions, MemberSizes) {
    struct Case {
        Args args;
        uint64_t size;
        QlmMode mode;
    };
    // Once B appears in a cluster, the rest of the argument is its value: "-1cB512k" is model size
    // 1, standard output and 512 KiB, and the 512 is not read as a model size. When -B is
    // repeated, the last one counts.
    const std::vector<Case> cases = {
        {{"-9"}, 0, QlmMode::Compress},
        {{"-B1"}, 1, QlmMode::Compress},
        {{"-B", "12345"}, 12345, QlmMode::Compress},
        {{"-B16M"}, uint64_t{16} << 20, QlmMode::Compress},
        {{"-1cB512k"}, uint64_t{512} << 10, QlmMode::Compress},
        {{"--member-size=2G"}, uint64_t{2} << 30, QlmMode::Compress},
        {{"--member-size", "64m"}, uint64_t{64} << 20, QlmMode::Compress},
        {{"-B", "1023T"}, uint64_t{1023} << 40, QlmMode::Compress},
        {{"-B1M", "-B3M"}, uint64_t{3} << 20, QlmMode::Compress},
        {{"-dB1M"}, uint64_t{1} << 20, QlmMode::Restore},
        {{"-t", "-B", "1M"}, uint64_t{1} << 20, QlmMode::Test},
        {{"-l", "--member-size=1M"}, uint64_t{1} << 20, QlmMode::List},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const QlmCommand command = accepted(c.args);
        EXPECT_EQ(command.member_size, c.size);
        // The mode is checked too, so that accepting -B is seen to leave -d, -t and -l as they
        // were.
        EXPECT_EQ(command.mode, c.mode);
    }
}

// The exact wording is compared, so any change to a message in the parser must be made here as
// well.
TEST(QlmOptions, RefusedCommandLines) {
    struct Case {
        Args args;
        const char* error;
    };
    // A short option is quoted with a space before its value even if it was attached ("-Tx" gives
    // "-T x"), a long one with "=". "--model" has no value, while "--model=" has an empty one and
    // fails the range check instead. In "-T" "-1" the second word is taken as the value despite
    // its dash. 18446744073709551617 is 2^64 + 1: arithmetic that wrapped would make it 1, a valid
    // member size, so overflow has to be noticed.
    const std::vector<Case> cases = {
        {{"-x"}, "invalid option -- 'x'"},
        {{"-dx"}, "invalid option -- 'x'"},
        {{"--bogus"}, "unrecognized option '--bogus'"},
        {{"--decompress=yes"}, "option '--decompress' takes no value"},
        {{"--rm=1"}, "option '--rm' takes no value"},
        {{"-0"}, "-0: the model size must be 1 to 10"},
        {{"-11"}, "-11: the model size must be 1 to 10"},
        {{"-19"}, "-19: the model size must be 1 to 10"},
        {{"-99999999999999999999"}, "-99999999999999999999: the model size must be 1 to 10"},
        {{"--model=0"}, "--model=0: the model size must be 1 to 10"},
        {{"--model=5x"}, "--model=5x: the model size must be 1 to 10"},
        {{"--model="}, "--model=: the model size must be 1 to 10"},
        {{"--model"}, "option '--model' needs a value"},
        {{"-T"}, "option '-T' needs a value"},
        {{"-Tx"}, "-T x: the number of threads must be 0 (every core) to 4096"},
        {{"-T", "-1"}, "-T -1: the number of threads must be 0 (every core) to 4096"},
        {{"-T4097"}, "-T 4097: the number of threads must be 0 (every core) to 4096"},
        {{"--threads="}, "--threads=: the number of threads must be 0 (every core) to 4096"},
        {{"-M"}, "option '-M' needs a value"},
        {{"-Mx"}, "-M x: the memory must be a number of bytes, with K, M, G or T after it for KiB to TiB"},
        {{"-M", "2GB"}, "-M 2GB: the memory must be a number of bytes, with K, M, G or T after it for KiB to TiB"},
        {{"-M", "-1"}, "-M -1: the memory must be a number of bytes, with K, M, G or T after it for KiB to TiB"},
        {{"--memory=1024T"},
         "--memory=1024T: the memory must be a number of bytes, with K, M, G or T after it for KiB to TiB"},
        {{"--memory=99999999999999999999"}, "--memory=99999999999999999999: the memory must be a number of "
                                             "bytes, with K, M, G or T after it for KiB to TiB"},
        {{"-B"}, "option '-B' needs a value"},
        {{"--member-size"}, "option '--member-size' needs a value"},
        {{"-B0"}, "-B 0: the member size must be a number of bytes above 0, with K, M, G or T after it for KiB to TiB"},
        {{"-B", "0M"},
         "-B 0M: the member size must be a number of bytes above 0, with K, M, G or T after it for KiB to TiB"},
        {{"-B", "-1"},
         "-B -1: the member size must be a number of bytes above 0, with K, M, G or T after it for KiB to TiB"},
        {{"-B", "16MiB"},
         "-B 16MiB: the member size must be a number of bytes above 0, with K, M, G or T after it for KiB to TiB"},
        {{"-B", "1.5G"},
         "-B 1.5G: the member size must be a number of bytes above 0, with K, M, G or T after it for KiB to TiB"},
        {{"--member-size="}, "--member-size=: the member size must be a number of bytes above 0, with K, M, G or T "
                             "after it for KiB to TiB"},
        {{"--member-size=1024T"}, "--member-size=1024T: the member size must be a number of bytes above 0, with K, "
                                  "M, G or T after it for KiB to TiB"},
        {{"--member-size=18446744073709551617"}, "--member-size=18446744073709551617: the member size must be a "
                                                 "number of bytes above 0, with K, M, G or T after it for KiB to TiB"},
        {{"-o"}, "option '-o' needs a value"},
        {{"--output="}, "option '--output' needs a file name"},
        {{"-o", "x", "a", "b"}, "-o names the output of one input, but 2 inputs were given"},
        {{"-d", "-o", "-", "a", "b"}, "-o names the output of one input, but 2 inputs were given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Nothing is asserted about the command that comes with an error, so callers should not
        // count on its contents.
        EXPECT_EQ(parse_qlm_command_line(c.args).error, c.error);
    }
}

TEST(QlmOptions, RecursiveAndProgress) {
    struct Case {
        Args args;
        bool recursive;
        QlmProgress progress;
        int verbosity;
    };
    // Of --progress and --no-progress the later one counts. -q does not touch the progress field,
    // and --progress does not touch the verbosity: the last row ends with On and 0 side by side,
    // and the choice between them is left to progress_wanted().
    const std::vector<Case> cases = {
        {{"-r"}, true, QlmProgress::Auto, 1},
        {{"--recursive"}, true, QlmProgress::Auto, 1},
        {{"-drc"}, true, QlmProgress::Auto, 1},
        {{"--progress"}, false, QlmProgress::On, 1},
        {{"--no-progress"}, false, QlmProgress::Off, 1},
        {{"--progress", "--no-progress"}, false, QlmProgress::Off, 1},
        {{"--no-progress", "--progress"}, false, QlmProgress::On, 1},
        {{"-q", "--progress"}, false, QlmProgress::On, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const QlmCommand cmd = accepted(c.args);
        EXPECT_EQ(cmd.recursive, c.recursive);
        EXPECT_EQ(cmd.progress, c.progress);
        EXPECT_EQ(cmd.verbosity, c.verbosity);
    }
    EXPECT_EQ(parse_qlm_command_line({"--progress=yes"}).error, "option '--progress' takes no value");
    // One directory is enough for a refusal: the parser does not look at how many files it holds.
    // "-o -" is refused in the same way, although -rc is accepted.
    EXPECT_EQ(parse_qlm_command_line({"-r", "-o", "x", "dir"}).error,
              "-o names the output of one input, but -r may give several");
    EXPECT_EQ(parse_qlm_command_line({"-r", "-o", "-", "dir"}).error,
              "-o names the output of one input, but -r may give several");
    EXPECT_EQ(accepted({"-tr", "-o", "x", "dir"}).files, Args{"dir"}) << "-t writes nothing";
}

// The progress line only ever goes to a terminal; there -q turns it off
// unless --progress asks for it, and --no-progress always does.
TEST(QlmOptions, WhenTheProgressLineIsDrawn) {
    struct Case {
        Args args;
        bool on_terminal, elsewhere;
    };
    // The rows with -q and --progress in both orders must agree, since the two are kept in
    // separate fields and combined only when the question is asked. The last column is false
    // throughout.
    const std::vector<Case> cases = {
        {{}, true, false},
        {{"-q"}, false, false},
        {{"-qq"}, false, false},
        {{"-v"}, true, false},
        {{"--progress"}, true, false},
        {{"-q", "--progress"}, true, false},
        {{"--progress", "-q"}, true, false},
        {{"--no-progress"}, false, false},
        {{"-v", "--no-progress"}, false, false},
    };
    for (const Case& c : cases) {
        // One row has no arguments, so the first may not be read blindly. The second is added
        // because several rows begin with the same option.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const QlmCommand cmd = accepted(c.args);
        // The second parameter says whether the output is a terminal; the test passes it in, so
        // none is needed to run this.
        EXPECT_EQ(quelm::app::progress_wanted(cmd, true), c.on_terminal);
        EXPECT_EQ(quelm::app::progress_wanted(cmd, false), c.elsewhere);
    }
}

TEST(QlmOptions, SplittingDefaults) {
    struct Case {
        const char* value;
        Args words;
    };
    // Blanks, tabs and line ends all separate words, and a run of them counts as one separator.
    // Leading and trailing ones yield no empty words, so a value of nothing but white space gives
    // an empty list.
    const std::vector<Case> cases = {
        {"", {}},
        {"  \t\n ", {}},
        {"-9", {"-9"}},
        {"-9 -T4", {"-9", "-T4"}},
        {"\t-9\n\n  --threads=2  ", {"-9", "--threads=2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(quelm::app::split_defaults(c.value), c.words);
    }
}

// Parses with the given text as the default options and the program name left unset. It returns
// the whole parse, not just the command, because some callers expect an error.
QlmParse with_defaults(const char* defaults, const Args& args) {
    QlmStart start;
    start.defaults = defaults;
    return parse_qlm_command_line(args, start);
}

// Defaults come first, so the command line wins; they hold options only.
TEST(QlmOptions, DefaultsFromTheEnvironment) {
    QlmParse p = with_defaults("-9 -T4", {"file"});
    ASSERT_EQ(p.error, "");
    // The first number comes from the defaults alone, and so does the thread count, where -T4 is
    // stored as 3.
    EXPECT_EQ(p.command.model_size, 9);
    EXPECT_EQ(p.command.threads, 3);
    EXPECT_EQ(p.command.files, Args{"file"});

    // Each default is overridden by its counterpart: 9 by 2, -T4 by -T1 (stored as 0), and --rm by
    // -k.
    p = with_defaults("-9 -T4 --rm", {"-2", "-T1", "-k", "file"});
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.command.model_size, 2);
    EXPECT_EQ(p.command.threads, 0);
    EXPECT_FALSE(p.command.remove_input);

    // -z undoes only the -d; the other defaults stay in force. "-M 1G" also shows that an option
    // and its value may be two words of the variable.
    p = with_defaults("-d -q --no-progress -r -M 1G", {"-z"});
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.command.mode, QlmMode::Compress);
    EXPECT_EQ(p.command.verbosity, 0);
    EXPECT_EQ(p.command.progress, QlmProgress::Off);
    EXPECT_TRUE(p.command.recursive);
    EXPECT_EQ(p.command.memory_budget, uint64_t{1} << 30);
    EXPECT_TRUE(p.command.files.empty());

    p = with_defaults("-B 64M", {"-B1M"});
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.command.member_size, uint64_t{1} << 20);

    // Set but empty: nothing changes.
    p = with_defaults("", {"-h"});
    EXPECT_EQ(p.error, "");
    // -h works here because it is on the command line; among the defaults it is refused, as the
    // table below shows.
    EXPECT_TRUE(p.command.help);

    struct Case {
        const char* defaults;
        const char* error;
    };
    // Every message carries the variable's name, so the user knows where to look. In "-kV" only
    // the letter that may not be a default is named. "--" is refused like a file name, even with
    // nothing but an option after it.
    const std::vector<Case> cases = {
        {"file", "QLM_DEFAULTS: 'file' is not an option, and the variable holds options only"},
        {"-9 -", "QLM_DEFAULTS: '-' is not an option, and the variable holds options only"},
        {"-- -9", "QLM_DEFAULTS: '--' is not an option, and the variable holds options only"},
        {"-x", "QLM_DEFAULTS: invalid option -- 'x'"},
        {"-19", "QLM_DEFAULTS: -19: the model size must be 1 to 10"},
        {"--bogus", "QLM_DEFAULTS: unrecognized option '--bogus'"},
        {"-T", "QLM_DEFAULTS: option '-T' needs a value"},  // not taken from the command line
        {"-B0", "QLM_DEFAULTS: -B 0: the member size must be a number of bytes above 0, with K, M, G or T after it "
                "for KiB to TiB"},
        {"-o out", "QLM_DEFAULTS: option '-o' cannot be a default"},
        {"--output=out", "QLM_DEFAULTS: option '--output' cannot be a default"},
        {"-h", "QLM_DEFAULTS: option '-h' cannot be a default"},
        {"-kV", "QLM_DEFAULTS: option '-V' cannot be a default"},
        {"--help", "QLM_DEFAULTS: option '--help' cannot be a default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.defaults);
        // These arguments are valid by themselves, so any error must come from the defaults. Their
        // -T8 is also what a dangling "-T" in the variable could wrongly swallow if the two lists
        // were simply joined.
        EXPECT_EQ(with_defaults(c.defaults, {"-T8", "file"}).error, c.error);
    }
    // The command line's own errors are not blamed on the variable.
    EXPECT_EQ(with_defaults("-9", {"-x"}).error, "invalid option -- 'x'");
}

// The name the program is called by gives the mode before the command line.
TEST(QlmOptions, NamesThatRestore) {
    struct Case {
        const char* name;
        Args args;
        QlmMode mode;
        bool to_stdout;
    };
    // unqlm starts out as if -d had been given, qlmcat as if -dc had. The command line then
    // changes single fields: with qlmcat, -o turns standard output off again, while -l changes the
    // mode and leaves the flag set. An unknown name acts as qlm does.
    const std::vector<Case> cases = {
        {"qlm", {}, QlmMode::Compress, false},
        {"unqlm", {}, QlmMode::Restore, false},
        {"unqlm", {"-c"}, QlmMode::Restore, true},
        {"unqlm", {"-t"}, QlmMode::Test, false},
        {"qlmcat", {}, QlmMode::Restore, true},
        {"qlmcat", {"-o", "out"}, QlmMode::Restore, false},
        {"qlmcat", {"-l"}, QlmMode::List, true},
        {"other", {}, QlmMode::Compress, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QlmStart start;
        start.name = c.name;
        const QlmParse p = parse_qlm_command_line(c.args, start);
        // A refusal ends the whole test here, so the rows after it are not tried.
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(p.command.mode, c.mode);
        EXPECT_EQ(p.command.to_stdout, c.to_stdout);
    }
    // The name comes after the defaults: unqlm restores even with -z among them.
    QlmStart start;
    start.name = "unqlm";
    // Three layers apply in turn: -z from the defaults sets Compress, the name then sets Restore,
    // and the empty command line changes nothing. The -9 survives, as the name does not affect the
    // model size.
    start.defaults = "-z -9";
    const QlmParse p = parse_qlm_command_line({}, start);
    EXPECT_EQ(p.command.mode, QlmMode::Restore);
    EXPECT_EQ(p.command.model_size, 9);
}

}  // namespace
