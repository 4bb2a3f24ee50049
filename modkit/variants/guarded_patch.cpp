// Guarded patches: every write is preceded by a comparison with what the target
// must hold, except where the unpatched bytes are put back (revert, suspend,
// revert-all), which always restore and report a mismatch.
#include "modkit/variants/guarded_patch.h"

#include <cstring>

#include "snes/cart.h"

namespace {

// Swaps short byte runs between two recorded forms and tracks in each record which form memory
// should hold. After init, the single-patch calls work on the record they are given, while the
// bulk calls walk this shared registry of borrowed pointers. The applied and suspended flags are
// read together: the replacement is expected in memory only while applied is set and suspended is
// clear. Each write to a target is followed by cart_rom_changed.
GuardedPatch* s_registry[kGuardedPatchRegistryCapacity];
int s_count = 0;
int s_depth = 0;

bool usable(const GuardedPatch* p) {
  return p && p->target && p->length >= 1 && p->length <= kGuardedPatchMaxLength;
}

bool holds(const GuardedPatch* p, const uint8_t* bytes) { return std::memcmp(p->target, bytes, p->length) == 0; }

int finish(GuardedPatch* p, int status) {
  p->last_status = static_cast<uint32_t>(status);
  return status;
}

// Puts the unpatched bytes back into an applied patch: 0, or 4 with a mismatch
// counted when the target no longer held the replacement.
int restore(GuardedPatch* p) {
  int status = kGuardedOk;
  if (!holds(p, p->replacement)) {
    p->mismatch_count++;
    status = kGuardedPatchMismatch;
  }
  std::memcpy(p->target, p->unpatched, p->length);
  cart_rom_changed();  // the target may be an image's bytes
  return status;
}

}  // namespace

int guarded_patch_init(GuardedPatch* p, const char* label, uint8_t* target, uint64_t length,
                       const uint8_t* unpatched, const uint8_t* replacement) {
  if (!p) return kGuardedInvalid;
  // Zeroing first makes a refused init leave a null target, which usable() rejects later. Calling
  // init on an applied patch would lose its flag and leave the replacement in memory.
  std::memset(p, 0, sizeof *p);
  if (!target || !unpatched || !replacement || length < 1 || length > kGuardedPatchMaxLength)
    return finish(p, kGuardedInvalid);
  p->label = label ? label : "guarded_patch";
  p->target = target;
  p->length = length;
  std::memcpy(p->unpatched, unpatched, length);
  std::memcpy(p->replacement, replacement, length);
  return finish(p, kGuardedOk);
}

int guarded_patch_apply(GuardedPatch* p) {
  if (!usable(p)) return p ? finish(p, kGuardedInvalid) : kGuardedInvalid;
  // A suspended patch gets past this test, since its target is back to the unpatched bytes;
  // applying it ends its suspension.
  if (p->applied && !p->suspended) return finish(p, kGuardedAlreadyApplied);
  if (!holds(p, p->unpatched)) {
    p->mismatch_count++;
    return finish(p, kGuardedExpectedMismatch);
  }
  std::memcpy(p->target, p->replacement, p->length);
  cart_rom_changed();
  p->applied = 1;
  p->suspended = 0;
  p->apply_count++;
  return finish(p, kGuardedOk);
}

int guarded_patch_revert(GuardedPatch* p) {
  if (!usable(p)) return p ? finish(p, kGuardedInvalid) : kGuardedInvalid;
  // A suspended patch counts as not applied here and keeps its flags, so the outermost resume
  // still tries to write its replacement.
  if (!p->applied || p->suspended) return finish(p, kGuardedNotApplied);
  int status = restore(p);
  p->applied = 0;
  return finish(p, status);
}

int guarded_patch_verify(GuardedPatch* p) {
  if (!usable(p)) return p ? finish(p, kGuardedInvalid) : kGuardedInvalid;
  bool live = p->applied && !p->suspended;
  if (holds(p, live ? p->replacement : p->unpatched)) return finish(p, kGuardedOk);
  p->mismatch_count++;
  return finish(p, live ? kGuardedPatchMismatch : kGuardedExpectedMismatch);
}

int guarded_patch_register(GuardedPatch* p) {
  if (!usable(p)) return kGuardedInvalid;
  for (int i = 0; i < s_count; i++)
    if (s_registry[i] == p) return kGuardedOk;
  if (s_count >= kGuardedPatchRegistryCapacity) return kGuardedRegistryFull;
  s_registry[s_count++] = p;
  return kGuardedOk;
}

int guarded_patch_unregister(GuardedPatch* p) {
  for (int i = 0; i < s_count; i++)
    if (s_registry[i] == p) {
      // The last entry fills the hole, so registry order is not kept. A pointer that was not
      // registered leaves the count as it was.
      s_registry[i] = s_registry[--s_count];
      break;
    }
  return s_count;
}

void guarded_patch_suspend_all() {
  // Only the outermost call acts: two suspends take s_depth from 0 to 2, and the patches return
  // only with the second resume.
  if (s_depth++ != 0) return;
  for (int i = 0; i < s_count; i++) {
    GuardedPatch* p = s_registry[i];
    if (!usable(p) || !p->applied || p->suspended) continue;
    finish(p, restore(p));
    // applied stays set, which tells resume to write this one again. The flag is right even after
    // a mismatch, because restore puts the unpatched bytes back either way.
    p->suspended = 1;
  }
}

void guarded_patch_resume_all() {
  // A resume without a suspend is ignored, so the depth cannot go below zero.
  if (s_depth == 0 || --s_depth != 0) return;
  for (int i = 0; i < s_count; i++) {
    GuardedPatch* p = s_registry[i];
    if (!usable(p) || !p->applied || !p->suspended) continue;
    if (holds(p, p->unpatched)) {
      std::memcpy(p->target, p->replacement, p->length);
      cart_rom_changed();
      p->suspended = 0;
      finish(p, kGuardedOk);
    } else {
      // Something else wrote there meanwhile: never write over it.
      p->mismatch_count++;
      // The record falls back to not applied, so a later apply can succeed once the unpatched
      // bytes are there again.
      p->applied = 0;
      p->suspended = 0;
      finish(p, kGuardedExpectedMismatch);
    }
  }
}

void guarded_patch_revert_all() {
  for (int i = 0; i < s_count; i++) {
    GuardedPatch* p = s_registry[i];
    if (!p) continue;
    if (usable(p) && p->applied && !p->suspended) finish(p, restore(p));
    p->applied = 0;
    p->suspended = 0;
  }
  // Resumes still owed by earlier suspends now find depth 0 and do nothing.
  s_depth = 0;
}

int guarded_patch_registered_count() { return s_count; }

GuardedPatch* guarded_patch_registered_at(int index) {
  return index >= 0 && index < s_count ? s_registry[index] : nullptr;
}

const char* guarded_patch_status_name(int code) {
  switch (code) {
    case kGuardedOk: return "ok";
    case kGuardedAlreadyApplied: return "already-applied";
    case kGuardedNotApplied: return "not-applied";
    case kGuardedExpectedMismatch: return "expected-mismatch";
    case kGuardedPatchMismatch: return "patch-mismatch";
    case kGuardedInvalid: return "invalid";
    case kGuardedRegistryFull: return "registry-full";
    default: return "unknown";
  }
}
