"""Writes the oils shipped in src/pelagrin_kit/oils/ from records of NOAA's ADIOS oil database.

    python scripts/extract_oils.py DIR_OF_ADIOS_RECORDS

DIR holds the database's records as JSON (its oil/XX/XXnnnnn.json layout, or the example records
of the adios-db wheel); only the fields weathering needs are kept (see pelagrin_kit.oils).
"""

import sys
from pathlib import Path

from pelagrin_kit.oils import HERE, SHIPPED, read_oil_file

# --oil name -> the ADIOS record it is taken from.
RECORDS = {
    "alaska-north-slope": "EC02713",  # Alaska North Slope [2015], Environment and Climate Change Canada
    "light-crude": "AD00025",  # Alberta Sweet Mixed Blend, API 37
    "diesel": "LS00009",  # DMA (ULSFO), a marine distillate (diesel) fuel
    "heavy-fuel-oil": "EC00540",  # Bunker C - IFO-300 [1994]
}


def main(folder: str) -> int:
    by_id = {}
    for path in Path(folder).rglob("*.json"):
        try:
            by_id.setdefault(read_oil_file(path).adios_id, path)
        except ValueError:
            continue
    for name, oil_id in RECORDS.items():
        path = by_id.get(oil_id)
        if path is None:
            print(f"no record {oil_id} under {folder}", file=sys.stderr)
            return 2
        oil = read_oil_file(path)
        (HERE / SHIPPED[name]).write_text(oil.to_json(), encoding="utf-8")
        print(f"{name}: {oil.describe()}, {100 * oil.distilled_180:.1f} % distilled at 180 C, "
              f"water up to {100 * oil.max_water:.0f} %")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
