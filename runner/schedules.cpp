#include "schedules.h"

#include "jobs.h"
#include "store.h"
#include "text.h"

int tick(const ToolArgs&) {
    std::string why;
    const StoreStatus store = open_store(false, &why);
    if (store == StoreStatus::kRefused) {
        print_error(why);
        return 1;
    }
    if (store == StoreStatus::kAbsent)
        return 0; // nothing submitted yet: nothing to do, and no store made for it
    StoreLock lock;
    if (!lock.held()) {
        print_error("cannot lock the job store");
        return 1;
    }
    settle();
    return 0;
}
