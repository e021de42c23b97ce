// The client side of in-process supervision benchmarks: the virtual clock installed (passes
// then never sleep), a fresh runtime and a message block it reports into.
#ifndef HAVREL_BENCH_CLIENT_H
#define HAVREL_BENCH_CLIENT_H

#include "app_ipc.h"
#include "clock.h"
#include "runtime_state.h"
#include "shmem.h"

struct BENCH_CLIENT {
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK scoped{clock};
    SHARED_BLOCK block = {};
    APP_CLIENT_SHM shm;

    BENCH_CLIENT() {
        zelto_runtime::reset_for_test();
        shm.block = &block;
        zelto_runtime::app_client_shm = &shm;
    }
    BENCH_CLIENT(const BENCH_CLIENT&) = delete;
    BENCH_CLIENT& operator=(const BENCH_CLIENT&) = delete;
};

#endif
