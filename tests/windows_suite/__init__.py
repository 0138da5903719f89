"""The cases of the Windows suite, by subject (image, install, disk, detour,
streams, rules), and what they share: the hosts that run the programs
(hosts, with the launcher's side in launcher), the places their
directories go (places, and the volumes the native run makes), what the
suite asks of Windows itself (system), the README's lines (readme), the
PE reader of the image's cases (pe), and how a run passes (runs).
tests/win32_test.py makes the host and the places and gives them to the
cases as it runs them."""
