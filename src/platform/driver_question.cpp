// The question before an adapter that a driver manages is touched.
#include "platform/driver_question.h"

#include "base/output.h"
#include "platform/pc.h"

int ask_about_drivers(uint16_t device, const char* at, const char* kind, const SlotDriver* drivers, int count) {
    if (count == 0) return 0;
    for (int i = 0; i < count; ++i) {
        if (drivers[i].location == nullptr)
            print("Adapter %4.4X at %s is driven by %s %s.\n", device, at, kind, drivers[i].driver);
        else
            print("Adapter %4.4X at %s shares its slot with %s, driven by %s %s.\n", device, at, drivers[i].location,
                  kind, drivers[i].driver);
    }
    print("Reaching its flash while %s can hang the adapter and the disks behind it.\n",
          count == 1 ? "that driver runs" : "those drivers run");
    print("Press Capital \"Y\" to go on with it, other to leave it alone..\n");
    if (pc_read_key() == 'Y') return 0;
    const SlotDriver& first = drivers[0];
    if (first.location == nullptr)
        print("Adapter %4.4X at %s left to its driver %s.\n", device, at, first.driver);
    else
        print("Adapter %4.4X at %s left to the driver %s of %s.\n", device, at, first.driver, first.location);
    return -1;
}
