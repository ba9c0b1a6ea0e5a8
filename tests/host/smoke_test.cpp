/*
 * Starting one agent process must leave the shared view's process count at exactly one.
 */
#include <gtest/gtest.h>

#include "test_support.h"

using testing_support::Agent;
using testing_support::SharedView;
using testing_support::TempRoot;

TEST(Smoke, LoadsInAProcess) {
  TempRoot root;
  Agent agent;
  SharedView view(root);
  EXPECT_EQ(view->processCount, 1);
}
