#include "actions.h"

#include <stdio.h> // NOLINT(modernize-deprecated-headers): the C runtime's own printf

#include "service_control.h"

namespace {

// The services' key names, as the service manager knows them.
const char GuideServiceName[] = "Velorin ORVA Program Guide";
const char TavrelServiceName[] = "Velorin Tavrel";

void StartGuide() {
    printf("Trying to start Velorin ORVA Program Guide \n");
    if (StartNamedService(GuideServiceName)) {
        printf("Successfully started Velorin ORVA Program Guide \n");
    } else {
        printf("Failed to start Velorin ORVA Program Guide \n");
    }
}

// Tavrel first, then the guide, whatever Tavrel's outcome.
void StopBoth() {
    printf("Trying to stop Velorin Tavrel \n");
    if (StopNamedService(TavrelServiceName)) {
        printf("Successfully stopped Velorin Tavrel \n");
    } else {
        printf("Failed to stop Velorin Tavrel \n");
    }
    printf("Trying to stop Velorin ORVA Program Guide \n");
    if (StopNamedService(GuideServiceName)) {
        printf("Successfully stopped Velorin ORVA Program Guide \n");
    } else {
        printf("Failed to stop Velorin ORVA Program Guide \n");
    }
}

// The first stop is only announced; the uninstall reports the deletion.
void UninstallGuide() {
    printf("Trying to stop Velorin ORVA Program Guide \n");
    StopNamedService(GuideServiceName);
    if (UninstallNamedService(GuideServiceName)) {
        printf("Successfully UnInstalled Velorin ORVA Program Guide \n");
    } else {
        printf("Failed to UnInstall Velorin ORVA Program Guide \n");
    }
}

} // namespace

int RunAction(ServiceAction action) {
    switch (action) {
    case ActionStart:
        StartGuide();
        return 0;
    case ActionStop:
        StopBoth();
        return 0;
    case ActionUninstall:
        UninstallGuide();
        return 0;
    case ActionNone:
        break;
    }
    return 1;
}
