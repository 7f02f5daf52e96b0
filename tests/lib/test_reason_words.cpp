// The words of the failure reasons (KarvelloErrorName): programs match on them in the JSON of the
// command-line tool and of the service, so each code keeps its word, and any other code, which a
// newer library might report, gets a word of its own that no known code has.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "Karvello_API2.h"

namespace {

TEST(ReasonWords, EachCodeKeepsItsWord) {
    struct Row {
        int code;
        const char* word;
    };
    const Row rows[] = {
        {KARVELLO_OK, "ok"},
        {KARVELLO_E_SILENT, "silent"},
        {KARVELLO_E_GARBLED, "garbled"},
        {KARVELLO_E_BAD_CRC, "bad_crc"},
        {KARVELLO_E_WRONG_CODE, "wrong_code"},
        {KARVELLO_E_STATUS, "status"},
        {KARVELLO_E_HANGUP, "hangup"},
        {KARVELLO_E_WRITE, "write"},
        {KARVELLO_E_ARGUMENT, "argument"},
        {KARVELLO_E_OPEN, "open"},
    };
    std::set<std::string> words;
    for (const Row& row : rows) {
        const char* word = KarvelloErrorName(row.code);
        ASSERT_NE(word, nullptr) << row.code;
        EXPECT_STREQ(word, row.word) << row.code;
        // One token for JSON and logs: lower case and underscores only.
        EXPECT_EQ(std::strspn(word, "abcdefghijklmnopqrstuvwxyz_"), std::strlen(word)) << word;
        words.insert(word);
    }
    EXPECT_EQ(words.size(), std::size(rows)) << "two codes share a word";
}

TEST(ReasonWords, AnyOtherCodeIsUnknown) {
    for (const int code : {INT_MIN, -1, KARVELLO_E_OPEN + 1, 100, 106, INT_MAX}) {
        const char* word = KarvelloErrorName(code);
        ASSERT_NE(word, nullptr) << code;
        EXPECT_STREQ(word, "unknown") << code;
    }
}

TEST(ReasonWords, LeaveTheThreadsReasonAsItWas) {
    // Naming a reason is no call whose failure a caller would look up afterwards.
    unsigned char payload[8];
    int length = 0;
    unsigned char status = 0;
    UhfGetPower(-1, nullptr, payload, &length, &status, 0);
    const int before = KarvelloLastError();
    ASSERT_NE(before, KARVELLO_OK);
    KarvelloErrorName(before);
    KarvelloErrorText(before);
    EXPECT_EQ(KarvelloLastError(), before);
}

}  // namespace
