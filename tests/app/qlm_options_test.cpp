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
using Args = std::vector<std::string>;

QlmCommand accepted(const Args& args) {
    const QlmParse p = parse_qlm_command_line(args);
    EXPECT_EQ(p.error, "");
    return p.command;
}

TEST(QlmOptions, Defaults) {
    const QlmCommand c = accepted({});
    EXPECT_EQ(c.mode, QlmMode::Compress);
    EXPECT_EQ(c.model_size, 5);
    EXPECT_EQ(c.threads, -1);
    EXPECT_FALSE(c.to_stdout);
    EXPECT_FALSE(c.output_given);
    EXPECT_FALSE(c.force);
    EXPECT_FALSE(c.remove_input);
    EXPECT_EQ(c.verbosity, 1);
    EXPECT_TRUE(c.files.empty());
}

TEST(QlmOptions, ModesAndFlags) {
    struct Case {
        Args args;
        QlmMode mode;
        bool to_stdout, force, remove_input;
        int verbosity;
    };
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
    QlmCommand c = accepted({"-o", "out.qlm", "in"});
    EXPECT_TRUE(c.output_given);
    EXPECT_FALSE(c.to_stdout);
    EXPECT_EQ(c.output, "out.qlm");
    EXPECT_EQ(c.files, Args{"in"});

    EXPECT_EQ(accepted({"-oout", "in"}).output, "out");
    EXPECT_EQ(accepted({"-do", "out", "in.qlm"}).output, "out");
    EXPECT_EQ(accepted({"--output=x", "in"}).output, "x");
    EXPECT_EQ(accepted({"--output", "x", "in"}).output, "x");

    c = accepted({"-o", "-", "in"});
    EXPECT_TRUE(c.output_given);
    EXPECT_TRUE(c.to_stdout);
    // -c and -o: the later one counts.
    c = accepted({"-o", "x", "-c", "in"});
    EXPECT_TRUE(c.to_stdout);
    EXPECT_FALSE(c.output_given);
    c = accepted({"-c", "-o", "x", "in"});
    EXPECT_FALSE(c.to_stdout);
    EXPECT_EQ(c.output, "x");

    // "-" is standard input; after "--" everything is a file, also "-d".
    EXPECT_EQ(accepted({"a", "-", "b"}).files, (Args{"a", "-", "b"}));
    c = accepted({"-d", "--", "-d", "--", "-9"});
    EXPECT_EQ(c.mode, QlmMode::Restore);
    EXPECT_EQ(c.model_size, 5);
    EXPECT_EQ(c.files, (Args{"-d", "--", "-9"}));
    // Options may follow the files.
    c = accepted({"a", "-d", "b", "-1"});
    EXPECT_EQ(c.files, (Args{"a", "b"}));
    EXPECT_EQ(c.mode, QlmMode::Restore);
    EXPECT_EQ(c.model_size, 1);
    // Listing and testing write nothing, so -o does not limit their inputs.
    EXPECT_EQ(accepted({"-t", "-o", "x", "a", "b"}).files.size(), 2u);
}

// --help and --version end the parsing: what follows is not looked at.
TEST(QlmOptions, HelpAndVersionStopTheParsing) {
    EXPECT_TRUE(accepted({"-h", "--bogus"}).help);
    EXPECT_TRUE(accepted({"--help"}).help);
    EXPECT_TRUE(accepted({"-V", "-19"}).version);
    EXPECT_TRUE(accepted({"--version"}).version);
    EXPECT_TRUE(accepted({"-kh"}).help);
}

TEST(QlmOptions, MemoryBudgets) {
    struct Case {
        Args args;
        uint64_t budget;
    };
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

TEST(QlmOptions, RefusedCommandLines) {
    struct Case {
        Args args;
        const char* error;
    };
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
        {{"-o"}, "option '-o' needs a value"},
        {{"--output="}, "option '--output' needs a file name"},
        {{"-o", "x", "a", "b"}, "-o names the output of one input, but 2 inputs were given"},
        {{"-d", "-o", "-", "a", "b"}, "-o names the output of one input, but 2 inputs were given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(parse_qlm_command_line(c.args).error, c.error);
    }
}

}  // namespace
