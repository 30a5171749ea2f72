// For front ends that run the operator's functions (TLS, DKIM, the DNS
// check) on threads of a pool: what such a thread holds of the mail
// server's libraries is let go at the end of each job, as it would be when
// the thread ends, since a pool's threads may outlive the libraries' own
// clean-up at exit.
#pragma once

namespace zelko::mail {

// Lets go of the calling thread's state in the TLS and signing libraries
// (OpenSSL's); the next call on the thread builds it again.
void ReleaseThreadState();

}  // namespace zelko::mail
