#pragma once

// The admission of a downloaded package: the one place where its verified
// signatures are held against the known keys and the trust policy of this
// host and where what that decides is written. Admit runs the whole
// decision under the trust lock (files.hpp) over files loaded under it, so
// a change made while the package was downloading is seen, and writes
// nothing for a package it refuses.
//
// The registry side (resolving the reference, fetching and verifying the
// signature referrers) is the caller's: internal/trust's Enforce, which
// every road that brings content to this host passes.

#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/trust/policy.hpp"
#include "core/trust/signature.hpp"

namespace qob::core::trust {

// What is being admitted.
struct Admission {
  std::string_view Reference;  // the reference checked, pinned to its digest; for messages
  std::string_view Registry;   // its registry, as written (a port included)
  // Name and type from the package's manifest; Repository is the
  // reference's repository path (the rules are held against both).
  trust::Subject Subject;
  // The repository key (RepositoryKey) the package's name was installed
  // from until now, when this install moves it to Subject.Repository;
  // empty otherwise. A moved package keeps its pin: when that repository
  // has accepted keys, one of them must have signed the content, and the
  // new repository, unpinned, takes them over.
  std::string_view MovedFrom;
};

// Admits the package or refuses it (an error matching ErrRefused), in this
// order, under the trust lock of home:
//  1. a move from a pinned repository that none of its keys signed is
//     refused;
//  2. the known keys of the repository (ReconcileKeys: first-use pin,
//     changed or forged keys refused); a pinned repository's unsigned
//     content is admitted with a warning that the pinned publisher did
//     not sign it;
//  3. the policy's keys are pinned on first sight (PinKeys) and, when it
//     requires signatures, the policy decides (Evaluate), refusing with
//     "refusing %s: %s (see \"qob trust policy show\")".
// Only an admitted package's pins are saved. Errors other than refusals
// (reading or writing the files, the lock) are returned unchanged.
base::Error Admit(std::string_view home, const Admission& admission,
                  const std::vector<VerifiedSignature>& verified);

}  // namespace qob::core::trust
