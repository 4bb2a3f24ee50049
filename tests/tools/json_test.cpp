/*
 * Checks the JSON reader the tests rely on: values and escapes from nested text, refusal with a
 * message for malformed text, and text unpacked from a gzip file.
 */
#include "tests/support/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <zlib.h>

using zvtest::Json;

TEST(JsonReader, ParsesNestedValues) {
  Json j;
  std::string err;
  ASSERT_TRUE(zvtest::json_parse(R"({"a":[1,-2,3.5e1,null,true,false],"s":"x\"\u00e9\n","o":{}})", &j, &err)) << err;
  const Json* a = j.get("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->size(), 6u);
  EXPECT_EQ((*a)[0].as_int(), 1);
  EXPECT_EQ((*a)[1].as_int(), -2);
  EXPECT_DOUBLE_EQ((*a)[2].number, 35.0);
  EXPECT_TRUE((*a)[3].is_null());
  EXPECT_TRUE((*a)[4].boolean);
  EXPECT_EQ(j.get("s")->str, "x\"\xc3\xa9\n");
  EXPECT_EQ(j.get("o")->kind, Json::Object);
  EXPECT_EQ(j.get("missing"), nullptr);
}

TEST(JsonReader, RefusesMalformedText) {
  // Besides cut-off text, these cover trailing commas, a missing colon and text after a complete
  // value.
  const char* bad[] = {"", "{", "[1,]", "{\"a\" 1}", "\"open", "tru", "[1] x", "{\"a\":1,}"};
  for (const char* t : bad) {
    Json j;
    std::string err;
    EXPECT_FALSE(zvtest::json_parse(t, &j, &err)) << t;
    EXPECT_FALSE(err.empty()) << t;
  }
}

TEST(JsonReader, ReadsGzipFiles) {
  std::string path = testing::TempDir() + "/zv_json_test.gz";
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  gzputs(f, "[[1,2],[3,4]]");
  gzclose(f);
  std::string text;
  ASSERT_TRUE(zvtest::read_gz_file(path, &text));
  EXPECT_EQ(text, "[[1,2],[3,4]]");
  // A missing file must be reported as false.
  EXPECT_FALSE(zvtest::read_gz_file(path + ".absent", &text));
  std::remove(path.c_str());
}
