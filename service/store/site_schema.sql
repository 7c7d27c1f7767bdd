-- The site database: what several Quorvane nodes share when "SiteDatabase" names one
-- PostgreSQL database (15 or later). Run it once as the database's owner (or a superuser):
--
--     psql "dbname=quorvane" --set ON_ERROR_STOP=1 --file site_schema.sql
--
-- Every statement makes only what is missing, so running it again changes nothing. The nodes
-- connect as the role quorvane, which may do exactly what a node does and nothing more: add
-- rows to log (never change or remove one), sign addresses in and out, and keep its lease.
-- Give it a password in a password file on each node, never in the registry file.
--
-- Addresses and names are bytea: they are compared byte for byte as a node compares them, and
-- may hold any byte (text refuses a NUL byte and invalid UTF-8).

DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'quorvane') THEN
        CREATE ROLE quorvane LOGIN;
    END IF;
END
$$;

-- The rows of every node. The first five columns are those of LOG in Log.db, under the same
-- names and in the same order, so that a report reads them alike; then the node that recorded
-- the row and its number in that node's record, rising and never used twice. A row a node
-- sends again (after a connection broke before it heard of the commit) is stored once.
CREATE TABLE IF NOT EXISTS log (
    client_ip     bytea   NOT NULL,
    client_name   bytea   NOT NULL,
    time          text    NOT NULL,  -- the node's local time, "YYYY-MM-DD hh:mm:ss" as in LOG
    action        text    NOT NULL,  -- an action name, as in LOG
    total_clients integer NOT NULL,  -- the site's count of signed-in clients after the event
    node          text    NOT NULL,
    sequence      bigint  NOT NULL,
    id            bigint  GENERATED ALWAYS AS IDENTITY,
    CONSTRAINT log_row_once UNIQUE (node, sequence),
    CONSTRAINT log_in_order PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS log_by_time ON log (time);

-- The addresses signed in now, on any node. The primary key on the address is what refuses a
-- second sign-in of an address anywhere in the site.
CREATE TABLE IF NOT EXISTS signed_in (
    client_ip   bytea       NOT NULL,
    client_name bytea       NOT NULL,
    node        text        NOT NULL,
    epoch       bigint      NOT NULL,  -- the run of the node that holds it (see lease)
    since       timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT signed_in_once PRIMARY KEY (client_ip)
);
CREATE INDEX IF NOT EXISTS signed_in_by_node ON signed_in (node, epoch);

-- Each node's lease, on the database's clock. A node renews its own; once a lease has run out,
-- any live node ends the sessions that node held. A node that starts takes a new epoch, so
-- that the sessions of its earlier run are told apart from its own. Where its health endpoint
-- can be asked (health_host, health_port) lets a node that cannot reach the database tell
-- whether another node still can.
CREATE TABLE IF NOT EXISTS lease (
    node        text        NOT NULL,
    epoch       bigint      NOT NULL,
    expires_at  timestamptz NOT NULL,
    health_host text,
    health_port integer,
    CONSTRAINT lease_per_node PRIMARY KEY (node)
);
CREATE SEQUENCE IF NOT EXISTS node_epoch AS bigint;

-- What the nodes' role may do, and nothing else.
REVOKE ALL ON log, signed_in, lease FROM PUBLIC;
REVOKE ALL ON SEQUENCE node_epoch FROM PUBLIC;
GRANT USAGE ON SCHEMA public TO quorvane;
-- Rows are only added; reading node and sequence lets a node continue its numbering.
GRANT INSERT ON log TO quorvane;
GRANT SELECT (node, sequence) ON log TO quorvane;
GRANT SELECT, INSERT, DELETE ON signed_in TO quorvane;
GRANT SELECT, INSERT, UPDATE, DELETE ON lease TO quorvane;
GRANT USAGE ON SEQUENCE node_epoch TO quorvane;

-- Pellory's role: reads the rows of log for reports, and nothing else. Give it a password in
-- the administrator's password file (~/.pgpass), never in Pellory's settings.
DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'quorvane_report') THEN
        CREATE ROLE quorvane_report LOGIN;
    END IF;
END
$$;
GRANT USAGE ON SCHEMA public TO quorvane_report;
GRANT SELECT ON log TO quorvane_report;
