// Setting the adapter up: the first set-up after the shared state is created, byte for byte.
#include "adapter_fixture.h"

namespace {

using namespace adapter_testing;

class Setup : public AdapterTest {};

TEST_F(Setup, FirstSetUpSendsTheWholeSequence) {
  EXPECT_EQ(ZNSetup(session), 1);
  EXPECT_EQ(Received(), (Bytes{0xC1, 0xF1, 0xE3, 0x0F, 0x91, 0x17, 0x45, 0x5B, 0xA5, 0x17, 0x45,
                               0x5B, 0xA5, 0xC5, 0xE3, 0x0F, 0x95, 0x17, 0x45, 0x5B, 0xA5, 0xC5}));
  EXPECT_EQ(record().setupDone, 1);
  EXPECT_EQ(shared.adapterFound[kPort], 1);
}

}  // namespace
