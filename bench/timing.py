"""Figures that repeat on a shared, noisy machine: everything on one
processor, the programs compared run in turns within each round, the median
of several rounds, and the spread the rounds had printed beside it."""
import os
import statistics


def pin_to_one_processor():
    """Keeps this process, and all it starts, on one processor, so that no run
    pays for a move to another or gains from a cache another run warmed:
    MINICASE_BENCH_CPU, or the last processor this process may use. Returns
    its number."""
    allowed = sorted(os.sched_getaffinity(0))
    chosen = int(os.environ.get("MINICASE_BENCH_CPU", allowed[-1]))
    os.sched_setaffinity(0, {chosen})
    return chosen


def in_turns(round_number, items):
    """`items` in the order for this round: each goes first in turn, so that
    none is always the one that runs after a warm-up or a pause."""
    shift = round_number % len(items)
    return items[shift:] + items[:shift]


def with_spread(values, form="%.2f"):
    """'median (lowest to highest over N rounds)' of per-round figures."""
    middle = statistics.median(values)
    if len(values) == 1:
        return (form + " (one round)") % middle
    return (form + " (" + form + " to " + form + " over %d rounds)") % (
        middle, min(values), max(values), len(values))


def ratios(numerators, denominators):
    """The ratio of each round's figures."""
    return [top / bottom for top, bottom in zip(numerators, denominators)]
