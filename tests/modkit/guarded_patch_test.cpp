// Guarded patches: the apply/revert/verify state machine with its guards and
// counters, nested suspension, a resume that finds foreign bytes, revert-all,
// and the registry's limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modkit/variants/guarded_patch.h"

namespace {

// A fresh Mem doubles as the reference for "nothing is patched": tests compare m.str() with
// Mem().str(). The string is built from a pointer range, so zero bytes in the buffer don't cut it
// short.
struct Mem {
  uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::string str() const { return std::string(bytes, bytes + 8); }
};

// These must equal bytes 1 to 3 of a fresh Mem, because every patch built from them targets
// m.bytes + 1. If the two drift apart, the guard refuses the apply with status 3.
const uint8_t kOld[3] = {2, 3, 4};
const uint8_t kNew[3] = {9, 9, 9};

// The registry is shared by the tests in this program, and the counts they assert start from an
// empty one. Removing index 0 until the count is zero works because unregistering moves the last
// entry into the gap.
class GuardedPatchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    guarded_patch_revert_all();
    while (guarded_patch_registered_count()) guarded_patch_unregister(guarded_patch_registered_at(0));
  }
};

TEST_F(GuardedPatchTest, ApplyRevertVerify) {
  Mem m;
  GuardedPatch p;
  ASSERT_EQ(guarded_patch_init(&p, nullptr, m.bytes + 1, 3, kOld, kNew), 0);
  EXPECT_STREQ(p.label, "guarded_patch");
  EXPECT_EQ(m.bytes[1], 2) << "init does not touch the target";
  EXPECT_EQ(guarded_patch_verify(&p), 0);
  EXPECT_EQ(guarded_patch_apply(&p), 0);
  // The slice takes in bytes 0 and 4, the neighbours of the three patched ones, so a write outside
  // the range would show.
  EXPECT_EQ(std::vector<uint8_t>(m.bytes, m.bytes + 5), (std::vector<uint8_t>{1, 9, 9, 9, 5}));
  EXPECT_EQ(guarded_patch_apply(&p), 1);
  EXPECT_EQ(guarded_patch_verify(&p), 0);
  m.bytes[2] = 0;
  EXPECT_EQ(guarded_patch_verify(&p), 4);
  EXPECT_EQ(p.mismatch_count, 1u);
  EXPECT_EQ(guarded_patch_revert(&p), 4) << "restores all the same";
  EXPECT_EQ(std::vector<uint8_t>(m.bytes, m.bytes + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // Status 2 shows that the revert above cleared the applied state, even though it reported a
  // mismatch.
  EXPECT_EQ(guarded_patch_revert(&p), 2);
  EXPECT_EQ(p.last_status, 2u);

  // The foreign byte is the last of the three guarded ones, so a version that compared and wrote
  // byte by byte would already have changed bytes 1 and 2.
  m.bytes[3] = 0x77;
  const std::string before = m.str();
  EXPECT_EQ(guarded_patch_apply(&p), 3);
  EXPECT_EQ(guarded_patch_apply(&p), 3);
  EXPECT_EQ(m.str(), before) << "a failed guard writes nothing";
  // One each from the verify and the revert that met the foreign byte, and two from the refused
  // applies. The revert that returned 2 adds nothing.
  EXPECT_EQ(p.mismatch_count, 4u);
  // While not applied, verify compares with the unpatched bytes, so the mismatch is 3 here and not
  // 4.
  EXPECT_EQ(guarded_patch_verify(&p), 3);
  EXPECT_EQ(p.apply_count, 1u);
}

// Lengths 1 to 256 are valid. The buffer has 257 bytes so that both the longest accepted length
// and the first refused one have real memory behind them.
TEST_F(GuardedPatchTest, InvalidRecordsAndNames) {
  Mem m;
  uint8_t big[257] = {};
  GuardedPatch p;
  for (uint64_t length : {0ull, 257ull}) {
    EXPECT_EQ(guarded_patch_init(&p, "x", m.bytes, length, big, big), 5) << length;
    // Filling the record in by hand after the refused init leaves the length as the fault, so each
    // call has to check it for itself.
    p.target = m.bytes;
    p.length = length;
    EXPECT_EQ(guarded_patch_apply(&p), 5);
    EXPECT_EQ(guarded_patch_revert(&p), 5);
    EXPECT_EQ(guarded_patch_verify(&p), 5);
    EXPECT_EQ(guarded_patch_register(&p), 5);
  }
  EXPECT_EQ(guarded_patch_init(&p, "x", nullptr, 3, kOld, kNew), 5);
  EXPECT_EQ(guarded_patch_init(nullptr, "x", m.bytes, 3, kOld, kNew), 5);
  EXPECT_EQ(guarded_patch_apply(nullptr), 5);
  EXPECT_EQ(guarded_patch_init(&p, "x", big, 256, big, big), 0);
  const char* names[] = {"ok", "already-applied", "not-applied", "expected-mismatch", "patch-mismatch",
                         "invalid", "registry-full", "unknown"};
  for (int i = 0; i < 8; i++) EXPECT_STREQ(guarded_patch_status_name(i), names[i]);
}

// The suspension depth goes 1, 2, then 1, 0 on the resumes; bytes change only on the first suspend
// and the last resume.
TEST_F(GuardedPatchTest, NestedSuspensionAndResume) {
  Mem m;
  GuardedPatch a, b, idle;
  guarded_patch_init(&a, "a", m.bytes + 1, 3, kOld, kNew);
  const uint8_t old_b[1] = {7}, new_b[1] = {0};
  guarded_patch_init(&b, "b", m.bytes + 6, 1, old_b, new_b);
  guarded_patch_init(&idle, "idle", m.bytes, 1, m.bytes, kNew);
  for (GuardedPatch* p : {&a, &b, &idle}) ASSERT_EQ(guarded_patch_register(p), 0);
  ASSERT_EQ(guarded_patch_apply(&a), 0);
  ASSERT_EQ(guarded_patch_apply(&b), 0);

  guarded_patch_suspend_all();
  guarded_patch_suspend_all();
  EXPECT_EQ(m.str(), Mem().str()) << "the unpatched bytes are back";
  EXPECT_TRUE(a.suspended && b.suspended);
  EXPECT_FALSE(idle.suspended) << "a patch that is not applied stays as it is";
  EXPECT_EQ(guarded_patch_verify(&a), 0) << "a suspended patch looks for the unpatched bytes";
  guarded_patch_resume_all();
  EXPECT_EQ(m.str(), Mem().str()) << "only the outer resume writes";
  m.bytes[6] = 0x42;  // something else writes where b was
  guarded_patch_resume_all();
  EXPECT_EQ(a.suspended, 0u);
  EXPECT_EQ(a.last_status, 0u);
  EXPECT_EQ(m.bytes[1], 9);
  EXPECT_EQ(b.applied, 0u) << "b is dropped rather than written over foreign bytes";
  EXPECT_EQ(b.last_status, 3u);
  EXPECT_EQ(m.bytes[6], 0x42);
  guarded_patch_resume_all();  // depth 0: nothing

  m.bytes[2] = 0;
  guarded_patch_revert_all();
  EXPECT_EQ(a.last_status, 4u);
  // Only the first four bytes are compared: b was dropped at the resume, so revert-all leaves the
  // foreign 0x42 in byte 6.
  EXPECT_EQ(std::vector<uint8_t>(m.bytes, m.bytes + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(a.applied, 0u);
  EXPECT_EQ(guarded_patch_registered_count(), 3) << "revert-all keeps the entries";
}

TEST_F(GuardedPatchTest, WhatASuspensionMeets) {
  Mem m;
  GuardedPatch a, b;
  guarded_patch_init(&a, "a", m.bytes + 1, 3, kOld, kNew);
  const uint8_t old_b[1] = {7}, new_b[1] = {0};
  guarded_patch_init(&b, "b", m.bytes + 6, 1, old_b, new_b);
  for (GuardedPatch* p : {&a, &b}) ASSERT_EQ(guarded_patch_register(p), 0);
  ASSERT_EQ(guarded_patch_apply(&a), 0);
  ASSERT_EQ(guarded_patch_apply(&b), 0);

  // Foreign bytes where an applied patch should be: the suspension puts the
  // unpatched bytes back all the same, and says so.
  m.bytes[6] = 0x55;
  guarded_patch_suspend_all();
  EXPECT_EQ(m.bytes[6], 7);
  EXPECT_EQ(b.last_status, 4u);
  EXPECT_EQ(b.mismatch_count, 1u);
  EXPECT_EQ(a.last_status, 0u);
  EXPECT_EQ(guarded_patch_revert(&a), 2) << "a suspended patch is not there to revert";
  // A suspended patch keeps its applied flag, which is how the resume knows to put it back; the
  // suspended flag says its bytes are out for now.
  EXPECT_TRUE(a.applied && a.suspended);
  EXPECT_EQ(m.bytes[1], 2);
  EXPECT_EQ(a.mismatch_count, 0u);

  // A suspended patch applied again is live inside the suspension, and the
  // resume leaves it be; foreign bytes meet the resume of the other one.
  EXPECT_EQ(guarded_patch_apply(&a), 0);
  EXPECT_EQ(a.suspended, 0u);
  EXPECT_EQ(a.apply_count, 2u);
  EXPECT_EQ(guarded_patch_verify(&a), 0);
  m.bytes[6] = 0x42;
  guarded_patch_resume_all();
  EXPECT_EQ(std::vector<uint8_t>(m.bytes, m.bytes + 8), (std::vector<uint8_t>{1, 9, 9, 9, 5, 6, 0x42, 8}));
  EXPECT_EQ(b.applied, 0u);
  EXPECT_EQ(b.suspended, 0u);
  // One mismatch from the suspension that met 0x55 and one from the resume that met 0x42.
  EXPECT_EQ(b.mismatch_count, 2u);

  // Revert-all inside a suspension: the suspended patches' bytes are back
  // already and nothing is counted against them; the suspension ends with it.
  m.bytes[6] = 7;
  // Byte 6 had to be 7 again first, since the dropped patch goes through the same guard as a new
  // one.
  ASSERT_EQ(guarded_patch_apply(&b), 0);
  guarded_patch_suspend_all();
  guarded_patch_revert_all();
  EXPECT_EQ(m.str(), Mem().str());
  EXPECT_EQ(a.mismatch_count, 0u);
  EXPECT_EQ(a.last_status, 0u);
  EXPECT_EQ(b.mismatch_count, 2u);
  ASSERT_EQ(guarded_patch_apply(&a), 0);
  // If revert-all had left the depth at 1, this suspension would count as nested and byte 1 would
  // still be 9.
  guarded_patch_suspend_all();
  EXPECT_EQ(m.bytes[1], 2) << "a new suspension takes the patch out";
  guarded_patch_resume_all();
  EXPECT_EQ(m.bytes[1], 9);
}

// 65 records, one more than the registry holds, each patching its own byte so that none overlap.
TEST_F(GuardedPatchTest, RegistryKeepsOneEntryPerRecordAndHolds64) {
  std::vector<uint8_t> mem(65, 0);
  std::vector<GuardedPatch> records(65);
  const uint8_t zero = 0, one = 1;
  for (int i = 0; i < 65; i++) guarded_patch_init(&records[i], "r", &mem[i], 1, &zero, &one);
  ASSERT_EQ(guarded_patch_register(&records[0]), 0);
  // Registering the same record again succeeds without adding an entry, hence the count of 1
  // below.
  ASSERT_EQ(guarded_patch_register(&records[0]), 0);
  EXPECT_EQ(guarded_patch_registered_count(), 1);
  for (int i = 1; i < 64; i++) ASSERT_EQ(guarded_patch_register(&records[i]), 0);
  EXPECT_EQ(guarded_patch_register(&records[64]), 6);
  // Unregister returns the number of entries left, not a status code, so 64 here and 63 below are
  // counts.
  EXPECT_EQ(guarded_patch_unregister(&records[64]), 64) << "not registered: count unchanged";
  EXPECT_EQ(guarded_patch_unregister(&records[3]), 63);
  EXPECT_EQ(guarded_patch_registered_at(3), &records[63]) << "the last entry moves into the gap";
  EXPECT_EQ(guarded_patch_registered_at(63), nullptr);
  // The records die with this test: leave none registered for the teardown to touch.
  while (guarded_patch_registered_count()) guarded_patch_unregister(guarded_patch_registered_at(0));
}

}  // namespace
