"""The test kit: what the integration scenarios, the load and fault drivers
(reliability/) and the benchmark (bench/) share. Found through PYTHONPATH
naming tests/, as ctest sets it and scripts/kit-python does by hand.

    testbed    systemd as PID 1 of private namespaces: a throwaway host
    common     the daemon's answers, host fixtures at the fixed paths, buses
    limits     the daemon's own port and bounds, read from its sources
    wire       the one reader of HTTP answers
    sampler    the one daemon runner, and its vital signs from /proc
    client     an HTTP client on asyncio inside the bed's network namespace
    faults     a storage pool whose statfs hangs, a manager that holds back
    scenarios  whole load and fault runs that return their figures
    webhook    a receiver that records Alertmanager's notifications
    fleet      many beds on one bridge under the shipped monitoring
"""
