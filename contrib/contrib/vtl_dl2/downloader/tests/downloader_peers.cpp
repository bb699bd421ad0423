// The fetcher tests' nginx peer, built into this test executable as well.
#include "../../fetcher/tests/peers.cpp"
