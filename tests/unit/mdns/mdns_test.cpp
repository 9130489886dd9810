/*
 * Checks the mDNS helpers: split_type separates a service type from its domain, and validate
 * refuses a ServiceRecord whose fields could not be encoded.
 */
#include <gtest/gtest.h>

#include "platform/mdns/mdns.hpp"

using namespace tovik;

TEST(Mdns, ServiceTypeSplitsOffItsDomain) {
  EXPECT_EQ(mdns::split_type("_tovik._tcp.local."), (std::pair<std::string, std::string>{"_tovik._tcp", "local"}));
  EXPECT_EQ(mdns::split_type("_tovik._tcp.local"), (std::pair<std::string, std::string>{"_tovik._tcp", "local"}));
  EXPECT_FALSE(mdns::split_type("local.").has_value());
  EXPECT_FALSE(mdns::split_type("").has_value());
}

TEST(Mdns, RecordsThatCannotBeEncodedAreRefused) {
  // The baseline record passes validation; its 128-character value makes a 130-byte n=value entry.
  mdns::ServiceRecord ok{"_tovik._tcp.local.", "tovik-abcdefghij", "tovik-abcdefghij.local.", 1234,
                          {{"v", "1"}, {"n", std::string(128, 'x')}, {"k", "d"}, {"t", "0"}}, true};
  EXPECT_TRUE(mdns::validate(ok).ok());
  EXPECT_EQ(ok.fullname(), "tovik-abcdefghij._tovik._tcp.local.");
  struct Case {
    const char* what;
    void (*change)(mdns::ServiceRecord&);
  } cases[] = {
      {"type", [](mdns::ServiceRecord& i) { i.type = "tovik.local."; }},
      {"instance", [](mdns::ServiceRecord& i) { i.instance = std::string(64, 'x'); }},
      {"host", [](mdns::ServiceRecord& i) { i.host = ".."; }},
      {"key", [](mdns::ServiceRecord& i) { i.properties.push_back({"a=b", "c"}); }},
      {"empty key", [](mdns::ServiceRecord& i) { i.properties.push_back({"", "c"}); }},
      {"long entry", [](mdns::ServiceRecord& i) { i.properties.push_back({"n", std::string(254, 'x')}); }},
  };
  // Each case changes one field of a copy of the valid record: a type with no protocol part, a
  // 64-character instance, a host made of empty labels, a key containing '=', an empty key, and an
  // added entry that is 256 bytes written as n=value.
  for (const auto& c : cases) {
    auto info = ok;
    c.change(info);
    EXPECT_FALSE(mdns::validate(info).ok()) << c.what;
  }
}
