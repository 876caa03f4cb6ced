CREATE TABLE WebSites (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT);
INSERT INTO WebSites (url) VALUES ('http://bad.example.com/'), ('http://www.example.net/start'), ('http://casino.example.org/');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) INSERT INTO WebSites (url) SELECT 'http://host' || i || '.example.com/' || hex(zeroblob(i % 12)) FROM n;
CREATE INDEX WebSitesByUrl ON WebSites (url);
UPDATE WebSites SET url = upper(url) WHERE id % 7 = 0;
DELETE FROM WebSites WHERE id % 11 = 0;
