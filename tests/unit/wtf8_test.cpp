#include "wtf8.h"

#include <gtest/gtest.h>

#include <random>

TEST(Wtf8, AnyUtf16StringComesBackUnchanged) {
    const std::u16string fixed[] = {
        u"",
        u"plain",
        u"caf\u00e9 \u65e5\u672c",
        u"\U0001F600",
        std::u16string{char16_t(0xD800)},                   // unpaired high
        std::u16string{char16_t(0xDC00), u'x'},             // unpaired low
        std::u16string{char16_t(0xDBFF), char16_t(0xD800)}, // two highs
        std::u16string{char16_t(0xDC00), char16_t(0xD800)}, // low then high: no pair
    };
    for (const auto& text : fixed)
        EXPECT_EQ(utf16_from_wtf8(wtf8_from_utf16(text)), text);

    std::mt19937 random(7);
    const char16_t interesting[] = {0x41,   0x7F,   0x80,   0x7FF,  0x800,  0xD7FF, 0xD800,
                                    0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF, 0};
    for (int round = 0; round < 3000; ++round) {
        std::u16string text;
        for (int n = random() % 12; n > 0; --n)
            text += random() % 2 ? interesting[random() % 14] : char16_t(random() % 0x10000);
        const std::string narrow = wtf8_from_utf16(text);
        ASSERT_EQ(utf16_from_wtf8(narrow), text);
        ASSERT_EQ(utf16_length(narrow), text.size());
    }
}

TEST(Wtf8, ValidUtf16GivesPlainUtf8) {
    EXPECT_EQ(wtf8_from_utf16(u"j\u00e9\u65e5\U0001F600"), "j\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80");
    EXPECT_EQ(wtf8_from_utf16(std::u16string{char16_t(0xD800)}), "\xed\xa0\x80");
    // Bytes no Windows string gives become U+FFFD, each on its own.
    EXPECT_EQ(utf16_from_wtf8("a\xff\xc3"), (std::u16string{u'a', 0xFFFD, 0xFFFD}));
}

TEST(Wtf8, DisplayReplacesEachIllFormedPartAlone) {
    struct Case {
        std::string bytes;
        std::u16string shown;
    };
    const Case cases[] = {
        {"caf\xc3\xa9\ncaf\xe9\n", u"caf\u00e9\ncaf\ufffd\n"}, // a Latin-1 byte among UTF-8
        {"a\xe2\x82z", u"a\ufffdz"},                           // a cut character: one U+FFFD
        {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},               // an encoded surrogate is no UTF-8
        {"\xc0\xaf", u"\ufffd\ufffd"},                         // an overlong form
        {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},     // past U+10FFFF
        {"\x80\xbf\xff", u"\ufffd\ufffd\ufffd"},               // lone continuation bytes
        {"\xf0\x9f\x98\x80\xf0\x9f\x98", u"\U0001F600\ufffd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf16_for_display(c.bytes), c.shown) << c.bytes;
        // The same, kept as UTF-8 for a strict reader (a JSON listing).
        EXPECT_EQ(utf8_for_display(c.bytes), wtf8_from_utf16(c.shown)) << c.bytes;
    }
}

// Output shown in chunks, each held back at a cut character as the console writer does, reads
// the same as the whole, wherever the chunks end.
TEST(Wtf8, ChunkedDisplayMatchesTheWhole) {
    const std::string text =
        "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe9\xe2\x82z\xed\xa0\x80\xf0\x9f"
        "\xc3\xa9\xff\xf4\x8f\xbf\xbf.";
    const std::u16string whole = utf16_for_display(text);
    std::mt19937 random(11);
    for (int round = 0; round < 2000; ++round) {
        std::u16string shown;
        std::string pending;
        for (std::size_t p = 0; p < text.size();) {
            const std::size_t n = std::min<std::size_t>(1 + random() % 5, text.size() - p);
            pending += text.substr(p, n);
            p += n;
            const std::size_t held = unfinished_utf8_tail(pending);
            EXPECT_LE(held, 3u);
            shown += utf16_for_display(pending.substr(0, pending.size() - held));
            pending.erase(0, pending.size() - held);
        }
        shown += utf16_for_display(pending);
        ASSERT_EQ(shown, whole);
    }
}
