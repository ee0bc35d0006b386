"""Spatial data: GeoJSON geometries, POINT(lon lat) literals, distances in
kilometres. See docs/spatial.md."""
import json

import morvane

db = morvane.DB()
db.execute("CREATE TABLE stations (name TEXT, loc GEO)")
db.execute("CREATE INDEX ON stations USING spatial (loc)")
for key, name, lon, lat in [("gdn", "Gare du Nord", 2.3553, 48.8809), ("gdl", "Gare de Lyon", 2.3735, 48.8443),
                            ("mtp", "Montparnasse", 2.3211, 48.8412), ("lyp", "Lyon Part-Dieu", 4.8596, 45.7606)]:
    point = json.dumps({"type": "Point", "coordinates": [lon, lat]})  # longitude first
    db.execute("INSERT INTO stations (_key, name, loc) VALUES ($1, $2, ST_GeomFromGeoJSON($3))",
               [key, name, point])

here = "POINT(2.3470 48.8589)"  # Paris, Hotel de Ville: lon lat, as in WKT
for hit in db.query(f"""SELECT name, ST_DISTANCE_KM(loc, {here}) AS km FROM stations
                        WHERE ST_DWITHIN(loc, {here}, 5) ORDER BY km ASC"""):
    row = json.loads(hit.payload)
    print(f"{row['name']}: {row['km']:.1f} km")

paris = "POLYGON((2.22 48.81, 2.47 48.81, 2.47 48.91, 2.22 48.91, 2.22 48.81))"
rows = db.query(f"SELECT name FROM stations WHERE ST_WITHIN(loc, {paris})")
print("in the Paris box:", sorted(json.loads(h.payload)["name"] for h in rows))
