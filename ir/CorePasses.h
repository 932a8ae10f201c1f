// The core passes every program registers before it builds pass pipelines:
// "domtree", "print-module", "print-function", "verify-safepoint-ir" and
// "verify".
#pragma once

namespace vexa {

class FunctionPass;
class PassRegistry;

// Registers the five core passes in that order. Each registration runs at
// most once per process, into the registry given on its first call, so a
// registry made after a shutdown does not get them again.
void initializeCore(PassRegistry &registry);

// "verify-safepoint-ir" ("Safepoint IR Verifier"): checks the placement of
// garbage-collection safepoints. No construct this library builds carries
// one, so every function passes. Registering it registers "domtree" first,
// which it requires.
FunctionPass *createSafepointIrVerifierPass();
void initializeSafepointIrVerifierPass(PassRegistry &registry);
extern const char SafepointIrVerifierPassId;

} // namespace vexa
