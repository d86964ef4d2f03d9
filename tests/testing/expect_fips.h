// Whether this test run is configured for FIPS, as the run itself says
// (QUILLON_EXPECT_FIPS=1, which the FIPS pass of tools/test.sh sets beside
// its OpenSSL configuration), never as the TLS module under test reports
// it: a FIPS configuration that silently fails to give FIPS must fail the
// tests, not turn them into their non-FIPS form. A machine whose own
// OpenSSL configuration gives FIPS sets it too.
#ifndef QUILLON_TESTING_EXPECT_FIPS_H_
#define QUILLON_TESTING_EXPECT_FIPS_H_

#include <cstdlib>
#include <string_view>

namespace testing_support {

inline bool ExpectFips() {
  const char* expect = std::getenv("QUILLON_EXPECT_FIPS");
  return expect != nullptr && std::string_view(expect) == "1";
}

}  // namespace testing_support

#endif  // QUILLON_TESTING_EXPECT_FIPS_H_
