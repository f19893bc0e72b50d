// The one lower-case rule of searches and sort keys, on names and words as
// people write them in the scripts that have case.
#include <gtest/gtest.h>

#include <string>

#include "sorvane/core/lower.h"

namespace sorvane::text::text_lower_test {
namespace {

TEST(TextLower, EveryScriptWithCase) {
  struct Case {
    const char* what;
    std::string in, want;
  } cases[] = {
      {"ASCII", "Ana SILVA <ana@Example.COM>", "ana silva <ana@example.com>"},
      {"Latin-1", "ÉMILE Zoë SØREN", "émile zoë søren"},
      {"Turkish dotted capital I", "İLKER Başbuğ, İstanbul", "ilker başbuğ, istanbul"},
      {"Turkish dotless i stays", "IŞIK ılık", "işik ılık"},
      {"Romanian comma below", "ȘTEFAN ȚEPEȘ", "ștefan țepeș"},
      {"Greek with tonos", "ΆΝΝΑ ΈΛΕΝΑ ΌΛΓΑ", "άννα έλενα όλγα"},
      {"Greek final sigma", "ΝΊΚΟΣ Νίκος", "νίκοσ νίκοσ"},
      {"Vietnamese", "NGUYỄN THỊ MINH KHAI", "nguyễn thị minh khai"},
      {"Armenian", "ԱՐԱՄ ԽԱՉԱՏՐՅԱՆ", "արամ խաչատրյան"},
      {"Georgian Mtavruli", "\u1C97\u1C91\u1C98\u1C9A\u1C98\u1CA1\u1C98", "თბილისი"},
      {"Georgian Asomtavruli", "\u10A0\u10A1", "\u2D00\u2D01"},
      {"Cyrillic", "ИВАН ПЕТРОВ, ЁЖИК, ЇЖАК, ЂОРЂЕ", "иван петров, ёжик, їжак, ђорђе"},
      {"Cyrillic pairs from U+04C1", "ӁӃӅӇӉӋӍ Ӏ", "ӂӄӆӈӊӌӎ ӏ"},
      {"Cyrillic small letters from U+04C2 stay", "ӂӄӆӈӊӌӎ", "ӂӄӆӈӊӌӎ"},
      {"Moldovan Cyrillic name", "Ӂеорӂе", "ӂеорӂе"},
      {"Cyrillic Supplement", "\u0500\u0510", "\u0501\u0511"},
      {"Kelvin and Angstrom signs", "\u212A \u212B", "k å"},
      {"decomposed becomes composed", "Jose\u0301 NGUYE\u0302\u0303N", "josé nguyễn"},
      {"marks in canonical order", "a\u0307\u0323", "ạ\u0307"},
      {"no case", "张伟 佐藤 김민준 محمد 😀", "张伟 佐藤 김민준 محمد 😀"},
      {"invalid bytes", std::string("A\xff" "B\xc3", 4), "a\uFFFDb\uFFFD"},
      {"NUL kept", std::string("A\0É", 4), std::string("a\0é", 4)},
      {"empty", "", ""},
  };
  // Explicit lengths keep the NUL inside its row, and each of the two invalid bytes becomes one
  // U+FFFD.
  for (const auto& c : cases) EXPECT_EQ(Lower(c.in), c.want) << c.what;
}

TEST(TextLower, ComposedAndDecomposedFormsAgree) {
  const char* pairs[][2] = {
      {"José", "Jose\u0301"},
      {"Zoë", "Zoe\u0308"},
      {"Ångström", "A\u030Angstro\u0308m"},
      {"Nguyễn", "Nguye\u0302\u0303n"},
      {"Ștefan", "S\u0326tefan"},
      {"Άννα", "\u0391\u0301ννα"},
      {"Йордан", "И\u0306ордан"},
      {"한국", "\u1112\u1161\u11AB\u1100\u116E\u11A8"},
  };
  for (const auto& p : pairs) {
    // The left form is composed and the right one has separate marks, five bytes against six for
    // José; without one common result a search in one form would miss the other. The Korean row
    // has no case, so it tests composition alone: six letters give two syllables.
    EXPECT_EQ(Lower(p[0]), Lower(p[1])) << p[0];
    EXPECT_EQ(Lower(p[0]), Lower(Lower(p[1]))) << p[0] << ": lowering again changes nothing";
  }
}

}  // namespace
}  // namespace sorvane::text::text_lower_test
